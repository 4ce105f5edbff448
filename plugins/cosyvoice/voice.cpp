// The voice library as the engine reads it: the voice id rule, the lookup of
// a trained voice's folder, its speaker embedding, and the voice listing.
#include "vx/plugins/cosyvoice/voice.h"

#include <fmt/format.h>

#include <algorithm>

#include "failures.h"
#include "vx/file.h"
#include "vx/json.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/infer.h"
#include "vx/read_limits.h"
#include "vx/utf8.h"

namespace vx::plugins::cosyvoice {

namespace fs = std::filesystem;

namespace {
// The check asks for the link's own status, so a decoder file that is a symbolic link counts even
// when its target is gone. A missing file or an unreadable folder both come back as false.
bool has_decoder(const fs::path& dir) {
    std::error_code ec;
    (void)fs::symlink_status(dir / kTrainedDecoderFile, ec);
    return !ec;
}
}  // namespace

// An id must be one plain path component: "a/b", "c:x" and ".." are refused, while "my voice"
// passes. The cast to unsigned char keeps UTF-8 bytes of 0x80 and up out of the control range,
// where a signed char would be negative and fall below 0x20.
bool is_voice_id(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\\' || c == '/' || c == ':' || u < 0x20 || u == 0x7f;
    });
}

std::optional<fs::path> trained_voice_dir(const fs::path& library, std::string_view name) {
    // The id rule has to run before the join below, since a name with separators or ".." would
    // lead out of the library folder.
    if (!is_voice_id(name)) return std::nullopt;
    fs::path dir = library / fs::path(std::string(name));
    if (!has_decoder(dir)) return std::nullopt;
    return dir;
}

// Reads a JSON array of numbers and narrows each to float. Unreadable file, bad JSON, wrong shape
// and wrong length each end in an inference error with its own text.
std::expected<std::vector<float>, kernel::KernelError> load_spk_emb(const fs::path& dir) {
    const fs::path file = dir / kSpeakerEmbeddingFile;
    auto text = vx::read_file(file, vx::read_limits::kJsonDocument);
    if (!text)
        return std::unexpected(inference_error(
            fmt::format(msg::kReadSpkEmb, vx::read_failure_text(file, text.error(), vx::read_limits::kJsonDocument))));
    auto json = json::parse(*text);
    if (!json) return std::unexpected(inference_error(fmt::format(msg::kParseSpkEmb, json.error().text())));
    if (!json->is_array()) return std::unexpected(inference_error(fmt::format(msg::kParseSpkEmb, msg::kSpkEmbNotArray)));
    std::vector<float> values;
    values.reserve(json->size());
    for (const Json& v : *json) {
        if (!v.is_number()) return std::unexpected(inference_error(fmt::format(msg::kParseSpkEmb, msg::kSpkEmbNotNumber)));
        values.push_back(static_cast<float>(v.get<double>()));
    }
    // The count must match exactly; nothing is padded or cut, so a caller that gets a vector can
    // rely on its width.
    if (values.size() != kSpeakerWidth)
        return std::unexpected(inference_error(fmt::format(msg::kSpkEmbLength, values.size(), kSpeakerWidth)));
    return values;
}

// Takes the already known voices by value and appends the trained ones in directory order, which
// is unspecified. A library that cannot be opened yields the known voices unchanged.
std::vector<records::VoiceInfo> list_library_voices(std::vector<records::VoiceInfo> voices, const fs::path& library) {
    std::error_code ec;
    fs::directory_iterator it(library, ec);
    if (ec) return voices;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& dir = it->path();
        // A separate error code keeps a failed look at one entry from ending the walk, which stops
        // on ec.
        std::error_code kind;
        if (!fs::is_directory(dir, kind) || !has_decoder(dir)) continue;
        std::string name = utf8::lossy(dir.filename().native());
        // Known voices come first, so a folder with the same id as one of them is left out. The
        // check also covers folders added earlier in this loop, whose names may become equal once
        // converted to text.
        if (std::any_of(voices.begin(), voices.end(), [&](const records::VoiceInfo& v) { return v.id == name; }))
            continue;
        voices.push_back({name, name, "Trained", "zh-CN"});
    }
    return voices;
}

}  // namespace vx::plugins::cosyvoice
