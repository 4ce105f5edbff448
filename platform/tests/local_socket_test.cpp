// Local sockets through real files: the socket file is 0600 and replaces a
// stale one, goes with its listener, a line crosses each way, a silent or
// long-winded peer ends a read at its deadline or cap, and a stop ends a
// waiting accept.
#include "vx/local_socket.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LocalSocket, LineEachWayAtAPrivateSocketFile) {
    vx::testing::TestHome home;
    const fs::path path = home.root() / "a.sock";
    ASSERT_TRUE(vx::write_file_atomic(path, "stale"));  // a file left behind is replaced
    {
        auto listener = vx::LocalListener::listen(path);
        ASSERT_TRUE(listener) << listener.error();
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The serving end needs its own thread, as both ends wait for each other's line. It
        // returns what it saw as text, so a failure shows up in the comparison with "hello" below.
        auto served = std::async(std::launch::async, [&] {
            auto peer = listener->accept({});
            if (!peer) return std::string("<no peer>");
            if (peer->peer_uid() != ::geteuid()) return std::string("<another user>");
            auto line = peer->read_line(64, vx::deadline_after(5s));
            // read_line drops the newline, so the reply has to bring its own: "hello\n" arrives as
            // "hello" and goes back as "hello back\n".
            if (line) peer->write_all(*line + " back\n", vx::deadline_after(5s));
            return line.value_or("<no line>");
        });
        auto client = vx::connect_local(path);
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE(client->write_all("hello\n", vx::deadline_after(5s)));
        EXPECT_EQ(client->read_line(64, vx::deadline_after(5s)), "hello back");
        EXPECT_EQ(served.get(), "hello");
    }
    // The listener ended with the block above and took its socket file along, so a new connection
    // finds nothing at the path.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(vx::connect_local(path));
}

TEST(LocalSocket, ReadsEndAtTheDeadlineOrTheCapAndAStopEndsTheAccept) {
    vx::testing::TestHome home;
    auto listener = vx::LocalListener::listen(home.root() / "b.sock");
    ASSERT_TRUE(listener) << listener.error();
    // Connecting succeeds before accept() is called, because the kernel queues the connection at
    // the listening socket.
    auto silent = vx::connect_local(home.root() / "b.sock");
    ASSERT_TRUE(silent);
    auto peer = listener->accept({});
    ASSERT_TRUE(peer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(peer->read_line(64, vx::deadline_after(200ms)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // 100 characters exceed the cap of 64, so the read gives up although a newline follows and the
    // deadline is far off.
    ASSERT_TRUE(silent->write_all(std::string(100, 'x') + "\n", vx::deadline_after(5s)));
    EXPECT_EQ(peer->read_line(64, vx::deadline_after(5s)), std::nullopt);

    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return listener->accept(stop.get_token()).has_value(); });
    // The stop may come before or after the accept begins to wait. Either way it must end without
    // a peer, or get() would block.
    stop.request_stop();
    EXPECT_FALSE(waiting.get());
    // A Unix socket address holds about a hundred bytes of path, which the 200-character name
    // alone exceeds.
    EXPECT_EQ(vx::LocalListener::listen(home.root() / std::string(200, 'p')).error(), "the socket path is too long");
}
