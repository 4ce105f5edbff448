// The single-instance lock across real processes: one holder at a time, the
// lock released with its holder, the folders and file private, and the
// fall-back folder used (and checked) when XDG_RUNTIME_DIR is unset.
#include "vx/instance_lock.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vx::testing::TestHome;

namespace {

// With --hold the probe gets a pipe as stdin and keeps the lock until close_stdin() gives it end
// of file. Without it stdin is null and the probe ends after printing its one line.
vx::Process start_probe(bool hold) {
    vx::ProcessOptions o;
    o.argv = {VX_INSTANCE_PROBE};
    if (hold) o.argv.push_back("--hold");
    o.stdin_mode = hold ? vx::StdinMode::Pipe : vx::StdinMode::Null;
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return std::move(*p);
}

std::string first_line(vx::Process& p) {
    // The probe prints only after its attempt at the lock, so having read "acquired" also means
    // that the other process already holds it.
    auto line = p.read_line(vx::testing::work_deadline());
    return line ? *line : "<no line>";
}

std::string probe_once() {
    auto p = start_probe(false);
    std::string line = first_line(p);
    (void)p.wait(vx::testing::work_deadline());
    return line;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat, so that a link at the path would be judged itself and not by the mode of its target.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(InstanceLock, OneHolderAtATimeAndReleasedWithItsProcess) {
    TestHome home;
    auto first = start_probe(true);
    ASSERT_EQ(first_line(first), "acquired");
    EXPECT_EQ(probe_once(), "held");
    EXPECT_EQ(probe_once(), "held");

    const fs::path dir = home.runtime_dir() / "vexlume";
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / vx::kInstanceLockFile), 0600u);

    // End of file lets the holder leave its loop. The next probe must come after wait(), or it
    // could still find the lock held.
    first.close_stdin();
    ASSERT_TRUE(first.wait(vx::testing::work_deadline()));
    EXPECT_EQ(probe_once(), "acquired");
}

TEST(InstanceLock, KilledHolderReleasesTheLock) {
    TestHome home;
    auto first = start_probe(true);
    ASSERT_EQ(first_line(first), "acquired");
    // The holder does not get to leave its loop here, so the release has to come from the end of
    // the process and not from code run on the way out.
    first.kill_tree();
    EXPECT_EQ(probe_once(), "acquired");
}

TEST(InstanceLock, FallBackFolderWithoutRuntimeDir) {
    TestHome home;
    const fs::path tmp = home.root() / "tmp";
    fs::create_directories(tmp);
    const char* old_tmp = std::getenv("TMPDIR");
    // A copy, because the pointer from getenv need not stay valid once setenv has changed the
    // variable.
    std::string saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");

    const fs::path dir = tmp / ("vexlume-" + std::to_string(::geteuid()));
    auto d = vx::instance_lock_dir();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, dir);
    EXPECT_EQ(mode_of(dir), 0700u);

    // A folder of ours left open is closed again.
    ::chmod(dir.c_str(), 0777);
    ASSERT_TRUE(vx::instance_lock_dir());
    EXPECT_EQ(mode_of(dir), 0700u);

    auto first = start_probe(true);
    ASSERT_EQ(first_line(first), "acquired");
    EXPECT_EQ(probe_once(), "held");
    first.close_stdin();
    (void)first.wait(vx::testing::work_deadline());

    // Someone else's link in place of the folder is refused: the start runs unguarded.
    fs::remove_all(dir);
    fs::create_directories(tmp / "elsewhere");
    // The target of the link is a real folder of our own, so the refusal rests on the link itself.
    // The probe then reports "unavailable" with the reason.
    fs::create_directory_symlink(tmp / "elsewhere", dir);
    EXPECT_FALSE(vx::instance_lock_dir());
    EXPECT_TRUE(probe_once().starts_with("unavailable: refusing")) ;

    if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(InstanceLock, HeldInProcessAndNotInheritedByChildren) {
    TestHome home;
    EXPECT_EQ(vx::acquire_instance_lock(), vx::InstanceLock::Acquired);
    // A process that already holds the lock gets Acquired again, while another process sees it as
    // held.
    EXPECT_EQ(vx::acquire_instance_lock(), vx::InstanceLock::Acquired);
    EXPECT_EQ(probe_once(), "held");

    const fs::path lock_file = home.runtime_dir() / "vexlume" / vx::kInstanceLockFile;
    int found = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The lock's descriptor is recognised by the path its /proc link shows. A link that cannot
        // be read gives an empty path, which does not match and is passed over.
        if (fs::read_symlink(e.path(), ec) != lock_file) continue;
        ++found;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // One descriptor after two calls: the second call left no further one open.
    EXPECT_EQ(found, 1);
}
