// Project files: the extension rule, the path a load reads, the whole-file
// write through the sibling named after the target and this process (one
// save of a target at a time, so two saves never share that sibling), and the
// save and load commands with their size limit and texts.
#include "vx/studio/studio.h"
#include "vx/ascii.h"
#include "vx/data_dirs.h"
#include "vx/studio/studio_messages.h"

#include "vx/file.h"
#include "vx/paths.h"
#include "vx/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace vx::app::studio {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Where the file name of `p` lies: the last component that is not "." or a
// separator; none for an empty path, a root, "." or a name "..".
std::optional<std::pair<std::size_t, std::size_t>> file_name_span(std::string_view p) {
    std::size_t end = p.size();
    for (;;) {
        while (end > 0 && p[end - 1] == '/') --end;
        if (end == 0) return std::nullopt;
        const std::size_t slash = p.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view name = p.substr(begin, end - begin);
        if (name == "..") return std::nullopt;
        if (name != ".") return std::pair{begin, end};
        if (begin == 0) return std::nullopt;
        end = begin;
    }
}

// The length of a file name's stem: up to its last ".", unless that is the first character.
std::size_t stem_length(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

bool is_project_extension(std::string_view ext) {
    return vx::iequals_ascii(ext, "vxlproj");
}

// Holds the mutex of one sibling path while a save of its target runs; the
// table's entry goes with its last holder.
class SaveGuard {
public:
    explicit SaveGuard(std::string key) : key_(std::move(key)) {
        {
            std::lock_guard g(table_mutex);
            auto& slot = table[key_];
            if (!slot) slot = std::make_shared<std::mutex>();
            mutex_ = slot;
        }
        mutex_->lock();
    }
    ~SaveGuard() {
        mutex_->unlock();
        std::lock_guard g(table_mutex);
        mutex_.reset();
        auto it = table.find(key_);
        if (it != table.end() && it->second.use_count() == 1) table.erase(it);
    }
    SaveGuard(const SaveGuard&) = delete;
    SaveGuard& operator=(const SaveGuard&) = delete;

private:
    static inline std::mutex table_mutex;
    static inline std::map<std::string, std::shared_ptr<std::mutex>> table;
    std::string key_;
    std::shared_ptr<std::mutex> mutex_;
};

}  // namespace

std::string with_project_extension(std::string_view text) {
    const std::string_view path = vx::paths::trim_white_space(text);
    const auto span = file_name_span(path);
    if (!span) return std::string(path);
    const std::string_view name = path.substr(span->first, span->second - span->first);
    const std::size_t stem = stem_length(name);
    // A separator after the name is dropped: a file cannot be written there.
    if (stem < name.size() && is_project_extension(name.substr(stem + 1)))
        return std::string(path.substr(0, span->second));
    return std::string(path.substr(0, span->first + stem)) + ".vxlproj";
}

std::string resolve_project_path(std::string_view text) {
    const std::string path(vx::paths::trim_white_space(text));
    std::error_code ec;
    if (!path.empty() && fs::is_regular_file(path, ec)) return path;
    return with_project_extension(text);
}

std::expected<void, std::string> write_project_file(const fs::path& target, std::string_view bytes) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    vx::paths::create_dirs(folder, ec);
    if (ec) return fail(fmt::format(msg::kCreateDirFailed, vx::write_failure_text(folder, ec)));
    const fs::path temp = vx::unique_sibling(target);

    // The same target, however it was spelled, takes the same lock, so the
    // last save to start is the one that stays.
    const fs::path real_folder = fs::canonical(folder, ec);
    const SaveGuard one_at_a_time(((ec ? folder : real_folder) / target.filename()).string());
    auto written = vx::write_file_atomic_via(target, temp, bytes);
    if (written) return {};
    const std::string why = vx::write_failure_text(target, written.error().error);
    if (written.error().step == AtomicStep::write) return fail(fmt::format(msg::kWriteFailed, why));
    return fail(fmt::format(msg::kSaveFailed, why));
}

std::expected<std::string, std::string> save_project(const kernel::Kernel& kernel, std::string_view path,
                                                     const Json& doc) {
    if (!doc.is_object()) return fail(std::string(msg::kDocNotObject));
    if (vx::paths::trim_white_space(path).empty()) return fail(std::string(msg::kPathEmpty));
    const std::string target = with_project_extension(path);
    const std::string text = vx::json::write(doc);
    if (text.size() > kLimits.max_project_bytes)
        return fail(fmt::format(msg::kDocTooLarge, kLimits.max_project_bytes >> 20));
    if (auto w = write_project_file(target, text); !w) return fail(std::move(w.error()));
    touch_recent_project(kernel, target);
    return target;
}

std::expected<Json, std::string> load_project(const kernel::Kernel& kernel, std::string_view path) {
    const std::string file = resolve_project_path(path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return fail(fmt::format(msg::kFileMissing, std::generic_category().message(errno)));
    if (static_cast<std::uint64_t>(st.st_size) > kLimits.max_project_bytes)
        return fail(std::string(msg::kFileTooLarge));
    auto text = vx::read_file(file, kLimits.max_project_bytes);
    if (!text) return fail(fmt::format(msg::kReadFailed, text.error().message()));
    if (!vx::utf8::valid(*text)) return fail(fmt::format(msg::kReadFailed, msg::kNotUtf8));
    auto doc = vx::json::parse(*text);
    if (!doc) return fail(fmt::format(msg::kBadJson, doc.error().text()));
    if (!doc->is_object()) return fail(std::string(msg::kNotObject));
    touch_recent_project(kernel, file);
    return std::move(*doc);
}

}  // namespace vx::app::studio
