// The data home's output layout and path helpers (vx/shell/output_dirs.h).
// Every folder is the layout table's (vx/data_layout.h), rebuilt from
// data_home_dir() on each call.
#include "vx/shell/output_dirs.h"
#include "vx/ascii.h"

#include "vx/clock.h"
#include "vx/data_layout.h"
#include "vx/kernel/records.h"
#include "vx/paths.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>

namespace fs = std::filesystem;

namespace vx::app {

using layout::path_of;
using layout::Place;

// These helpers only put a path together from the layout table; whether the folder exists is left
// to the caller.
fs::path output_dir() { return path_of(Place::output); }
fs::path in_output_dir(const fs::path& path) { return vx::paths::anchored(path, output_dir()); }
fs::path flow_output_dir() { return path_of(Place::flow); }
fs::path flow_tmp_dir() { return path_of(Place::flow_tmp); }
fs::path uploads_dir() { return path_of(Place::uploads); }
fs::path graphs_dir() { return path_of(Place::graphs); }
fs::path voice_library_dir() { return path_of(Place::voice_library); }
fs::path audio_utils_work_dir() { return path_of(Place::cache) / "audio_utils_work"; }
fs::path transcribe_tmp_dir() { return path_of(Place::audio_cache); }
// Takes the data home as a parameter, so the path can be worked out for a home other than the
// current one: "train_lora" gives <target>/release/examples/train_lora.
fs::path trainer_exe_path(const fs::path& data_home, std::string_view name) {
    return layout::path_in(data_home, Place::target) / "release" / "examples" / std::string(name);
}
fs::path train_lora_exe_path() { return trainer_exe_path(vx::paths::data_home_dir(), "train_lora"); }
fs::path flow_train_exe_path() { return trainer_exe_path(vx::paths::data_home_dir(), "flow_train"); }

// The kept output is searched before the temporary runs, so an id present under both resolves to
// the kept folder.
std::optional<fs::path> find_run_dir(std::string_view id) {
    // The id must be one plain path component. An empty id would match the root itself, ".." would
    // climb out of it, and an id starting with "/" would replace the root in the join below.
    if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string_view::npos)
        return std::nullopt;
    std::error_code ec;
    for (fs::path root : {flow_output_dir(), flow_tmp_dir()}) {
        fs::path dir = root / std::string(id);
        // With the error code overload an unreadable or missing root counts as "not here" and the
        // search moves on instead of throwing.
        if (fs::is_directory(dir, ec)) return dir;
    }
    return std::nullopt;
}

namespace {

// The ICU walk both names share: unsafe characters to "_", spaces trimmed.
std::string sanitized_chars(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const int32_t len = static_cast<int32_t>(name.size());
    // No step in the loop header: U8_NEXT moves i past the sequence it decodes, and past at least
    // one byte of a malformed one, which it reports as a negative c.
    for (int32_t i = 0; i < len;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        bool keep = false;
        if (c >= 0) {
            const int8_t type = u_charType(c);
            keep = c == ' ' || c == '-' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                   type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        }
        // Copies the character's source bytes unchanged, so multi-byte letters survive; anything
        // else becomes a single "_" per character. "../x" turns into "___x".
        if (keep)
            out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        else
            out.push_back('_');
    }
    // Trimming comes after the replacement, so a tab at the edge is already "_" and stays. "  my
    // voice " has first 2 and last 9, which keeps 8 bytes: "my voice".
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace

// The "_" fallback keeps a blank name from yielding an empty path component. Different names can
// still meet: "a/b" and "a?b" both give "a_b".
std::string sanitize_name(std::string_view name) {
    std::string out = sanitized_chars(name);
    return out.empty() ? "_" : out;
}

// Unlike sanitize_name, a blank name stays empty here, so the caller can tell that no name was
// given.
std::string sanitize_voice_name(std::string_view name) { return sanitized_chars(name); }

std::string now_local_string() {
    return vx::local_time_text(std::chrono::system_clock::to_time_t(vx::real_clock().system_now()));
}

// Blank text, a path that cannot be normalised and a path that does not exist all give nothing;
// the caller cannot tell them apart.
std::optional<fs::path> existing_abs_path(std::string_view text) {
    if (vx::paths::trim_white_space(text).empty()) return std::nullopt;
    auto norm = paths::normalize_path(fs::path(vx::kernel::strip_verbatim_prefix(text)));
    if (!norm) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*norm, ec)) return std::nullopt;
    return norm;
}

// Judges by the name alone, without opening the file: "a.WAV" passes, while ".wav" (dot at 0, so
// no stem) and "dir.wav/" (empty file name) do not.
bool is_wav_path(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "..") return false;
    const std::string s = name.string();
    const auto dot = s.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(s).substr(dot + 1);
    return vx::iequals_ascii(ext, "wav");
}

}  // namespace vx::app
