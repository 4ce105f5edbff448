// The /proc listing against real child processes: our children appear with
// their parent and executable, names come from the executable rather than
// the changeable comm name, a process that has ended is gone, and another
// user's process is never listed.
#include "vx/proc_list.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace fs = std::filesystem;
using vx::testing::TestHome;

namespace {
std::optional<vx::ProcEntry> find(pid_t pid) {
    auto all = vx::list_user_processes();
    auto it = std::find_if(all.begin(), all.end(), [&](const vx::ProcEntry& e) { return e.pid == pid; });
    if (it == all.end()) return std::nullopt;
    return *it;
}
}  // namespace

TEST(ProcList, ListsChildrenWithParentExeAndName) {
    TestHome home;
    // A copy of sleep under a worker-like name, started with a different argv[0].
    const fs::path exe = home.root() / "bin" / "vexlume-demo-worker";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe);

    vx::ProcessOptions o;
    o.argv = {exe.string(), "30"};
    auto child = vx::Process::start(std::move(o));
    ASSERT_TRUE(child) << child.error();

    auto all = vx::list_user_processes();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    auto self = find(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe"));

    auto e = find(child->pid());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ppid, ::getpid());
    EXPECT_EQ(e->exe, exe);
    EXPECT_EQ(e->name, "vexlume-demo-worker");

    // A deleted executable still names the process by its file name.
    fs::remove(exe);
    auto gone_file = vx::read_user_process(child->pid());
    ASSERT_TRUE(gone_file);
    EXPECT_EQ(gone_file->exe, exe);
    EXPECT_EQ(gone_file->name, "vexlume-demo-worker");
    EXPECT_TRUE(gone_file->exe_deleted);
    EXPECT_FALSE(e->exe_deleted);

    pid_t pid = child->pid();
    child->kill_tree();
    EXPECT_FALSE(vx::read_user_process(pid));
    EXPECT_FALSE(find(pid));
}

// As root, a child of ours that has become uid 65534; otherwise pid 1, which
// runs as root on any normal system.
TEST(ProcList, OtherUsersProcessesAreNotListed) {
    vx::Process nobody;
    pid_t other = 1;
    if (::geteuid() == 0) {
        vx::ProcessOptions o;
        o.argv = {VX_PROCESS_HELPER, "nobody"};
        o.stdin_mode = vx::StdinMode::Pipe;
        o.stderr_to = vx::Output::pipe();
        auto child = vx::Process::start(std::move(o));
        ASSERT_TRUE(child) << child.error();
        nobody = std::move(*child);
        ASSERT_EQ(nobody.read_line(vx::testing::work_deadline()).value_or(nobody.take_stderr()),
                  "uid 65534");
        other = nobody.pid();
    }
    ASSERT_TRUE(fs::exists(fmt::format("/proc/{}", other)));
    EXPECT_FALSE(vx::read_user_process(other));
    EXPECT_FALSE(find(other));
}
