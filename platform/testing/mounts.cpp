// The small file system of vx/testing/mounts.h: unshare(CLONE_NEWNS) on a
// fresh thread, every mount made private there, then a sized tmpfs.
#include "vx/testing/mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

namespace vx::testing {

std::expected<void, std::string> with_small_filesystem(const std::filesystem::path& dir, std::uint64_t bytes,
                                                       const std::function<void()>& body) {
    std::string error;
    std::thread([&] {
        auto failed = [&](std::string_view what) { error = std::string(what) + ": " + std::strerror(errno); };
        // A thread's mount namespace is its own once unshared; the mounts
        // are made private first so that none propagates to the parent.
        if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount --make-rprivate /");
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("vx-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return failed("mount tmpfs " + dir.string());
        body();
        ::umount2(dir.c_str(), MNT_DETACH);
    }).join();
    if (!error.empty()) return std::unexpected(std::move(error));
    return {};
}

}  // namespace vx::testing
