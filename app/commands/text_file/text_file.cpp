// read_text_file / write_text_file: see text_file.h. The write goes through
// the atomic whole-file write (a hidden sibling created exclusively, flushed
// and renamed over the target), following a link to its final target and
// keeping the target's permissions; a target that is no regular file (a FIFO,
// a device) is refused, never replaced.
#include "vx/utf8.h"
#include "vx/text_file/text_file.h"

#include "vx/shell/shell_messages.h"
#include "vx/file.h"
#include "vx/file_messages.h"
#include "vx/paths.h"
#include "vx/read_limits.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace vx::app::text_file {
namespace {

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error_text(err)); }
// The system's text, then the path it is about.
std::unexpected<std::string> os_failure_at(int err, const fs::path& path) {
    return std::unexpected(fmt::format("{}: {}", os_error_text(err), vx::utf8::lossy(path.native())));
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<std::string, std::string> read_text_file(std::string_view path) {
    // Regular files only (a FIFO or a device would block or never end), capped.
    auto out = vx::read_file(fs::path(std::string(path)), vx::read_limits::kText);
    if (!out && out.error().value() == EINVAL) return std::unexpected(fmt::format(msg::kNotPlainFile, path));
    if (!out && out.error().value() == EFBIG)
        return std::unexpected(fmt::format(msg::kTextFileTooLarge, vx::read_limits::kText / vx::read_limits::kMiB, path));
    if (!out) return os_failure(out.error().value());
    if (!vx::utf8::valid(*out)) return std::unexpected(std::string(msg::kNotUtf8));
    return std::move(*out);
}

std::expected<vx::Json, std::string> write_text_file(std::string_view path_text, std::string_view content) {
    if (path_text.empty()) return os_failure(ENOENT);
    const fs::path target{std::string(path_text)};
    if (!target.has_filename()) return os_failure(EISDIR);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return os_failure_at(EISDIR, target);
    // A new file gets 0666 less the umask; an existing one keeps its permissions.
    if (auto w = vx::write_file_atomic(target, content, {.mode = 0666, .keep_mode = true, .follow_links = true}); !w) {
        // A FIFO or a device there (or at the end of a link) is never replaced by a file.
        if (w.error() == std::errc::invalid_argument)
            return std::unexpected(fmt::format(vx::msg::kNotRegularTarget, vx::utf8::lossy(target.native())));
        // A missing folder is what is missing, not the file about to be made.
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        const bool no_folder = w.error().value() == ENOENT && ::stat(folder.c_str(), &st) != 0;
        return os_failure_at(w.error().value(), no_folder ? folder : target);
    }
    return vx::Json(nullptr);
}

}  // namespace vx::app::text_file
