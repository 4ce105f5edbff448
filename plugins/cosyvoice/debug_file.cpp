// The engine's debug record: appended with O_APPEND, moved aside by the same
// rule as the application log's rotation, never followed through a link.
#include "vx/file.h"
#include "vx/plugins/cosyvoice/debug_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vx/log.h"

namespace vx::plugins::cosyvoice {

void append_debug_file(const std::filesystem::path& dir, std::string_view text) {
    if (dir.empty()) return;
    const std::filesystem::path file = dir / kDebugFileName;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > log::kRotateAbove)
        (void)std::rename(file.c_str(), (dir / kDebugPrevName).c_str());
    auto fd = vx::open_no_follow(file, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644);
    if (!fd) return;
    if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) (void)vx::write_all(fd->get(), text);
}

}  // namespace vx::plugins::cosyvoice
