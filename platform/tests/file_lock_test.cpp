// Lock files: a second holder is refused or waits until the first lets go,
// a released or destroyed lock frees the file, and a link is never followed.
#include "vx/file_lock.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
    vx::testing::TestHome home;
    const fs::path file = home.root() / "a.lock";
    auto first = vx::lock_file(file);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->held());

    auto refused = vx::lock_file(file, vx::LockWait::try_once);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value(), EWOULDBLOCK);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto second = vx::lock_file(file);
        got = second.has_value();
    });
    // The waiter blocks while the first lock is held.
    EXPECT_FALSE(vx::testing::wait_until([&] { return got.load(); }, std::chrono::milliseconds(100)));
    first->release();
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(vx::testing::wait_until([&] { return got.load(); }));
    waiter.join();

    // The waiter's lock went with its scope; the file stays for the next user.
    EXPECT_TRUE(fs::exists(file));
    { auto again = vx::lock_file(file, vx::LockWait::try_once); EXPECT_TRUE(again); }
    auto moved = vx::lock_file(file);
    ASSERT_TRUE(moved);
    vx::FileLock holder = std::move(*moved);
    EXPECT_FALSE(vx::lock_file(file, vx::LockWait::try_once));
}

TEST(FileLock, RefusesALinkAndAMissingFolder) {
    vx::testing::TestHome home;
    fs::create_symlink(home.root() / "elsewhere", home.root() / "link.lock");
    auto link = vx::lock_file(home.root() / "link.lock");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().value(), ELOOP);
    EXPECT_FALSE(fs::exists(home.root() / "elsewhere"));
    EXPECT_FALSE(vx::lock_file(home.root() / "none" / "x.lock"));
}

}  // namespace
