// The HTTP client against the in-process stand-in server: bodies, Range and
// headers sent, redirects and refused schemes, early ends, stalls, cancels
// and scripted POST replies.
#include "vx/http_client/http_client.h"
#include "vx/http_standin/server.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace vx::http_client {
namespace {

using namespace std::chrono_literals;
namespace standin = vx::http_standin;

// The outcome of one request next to the body bytes that arrived, so a test can check what was
// delivered even when the transfer failed.
struct Got {
    std::expected<Response, Failure> result;
    std::string body;
};

// Blocks until the request ends. A caller that passes its own params replaces the whole default,
// user agent included.
Got get(const Request& req, Params params = {.user_agent = "vexlume/0.1.7"},
        std::function<bool()> cancelled = {}) {
    // Starts as a failure, because a default-constructed expected would hold an empty Response and
    // count as success.
    Got g{std::unexpected(Failure{}), {}};
    // Returning true keeps the transfer going; false would end it as Failure::Kind::stopped. The
    // reference to g holds because perform returns before g leaves scope.
    Handlers h{.on_response = {}, .on_body = [&](std::string_view b) { g.body += b; return true; },
               .cancelled = std::move(cancelled)};
    g.result = perform(req, h, params);
    return g;
}

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = home_.root() / "blob.bin";
        // Neighbouring bytes differ, so a body served from a slightly wrong offset does not
        // compare equal: offset 1000 holds 'm' (1000 % 26 = 12), offset 1001 holds 'n'.
        for (int i = 0; i < 300000; ++i) content_.push_back(char('a' + i % 26));
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test serves it.
        std::ofstream(file_, std::ios::binary) << content_;
    }
    std::unique_ptr<standin::Server> serve(Json routes) {
        auto s = standin::Server::start(Json{{"routes", std::move(routes)}});
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    }
    // Keys in extra are added to the base route and win over it when they have the same name.
    Json file_route(Json extra = Json::object()) {
        Json r = {{"path", "/blob.bin"}, {"file", file_.string()}};
        for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
        return r;
    }
    testing::TestHome home_;
    std::filesystem::path file_;
    std::string content_;
};

TEST_F(HttpClient, FullAndRangedBodiesWithTheHeadersSent) {
    auto s = serve(Json::array({file_route()}));
    auto full = get({.url = s->url("/blob.bin")});
    ASSERT_TRUE(full.result) << full.result.error().text;
    EXPECT_EQ(full.result->status, 200);
    // An empty optional never equals a number, so this checks both that the length was stated and
    // that it is 300000.
    EXPECT_EQ(full.result->content_length(), content_.size());
    EXPECT_EQ(full.body, content_);
    // Asked for in lower case here and as "ETag" below: the lookup must ignore case.
    ASSERT_TRUE(full.result->header("etag"));

    // header() gives only a view; the copy is a string of its own for the next request and the log
    // check.
    const std::string etag(*full.result->header("ETag"));
    auto part = get({.url = s->url("/blob.bin"), .headers = {{"If-Range", etag}}, .range = "1000-"});
    ASSERT_TRUE(part.result);
    EXPECT_EQ(part.result->status, 206);
    EXPECT_EQ(part.body, content_.substr(1000));
    EXPECT_EQ(part.result->header("Content-Range"), "bytes 1000-299999/300000");

    // A validator that does not match voids the range: the whole file comes back with 200, which
    // Attempt::on_response takes as a body starting from zero.
    auto changed = get({.url = s->url("/blob.bin"), .headers = {{"If-Range", "\"other\""}}, .range = "1000-"});
    EXPECT_EQ(changed.result->status, 200);
    EXPECT_EQ(changed.body.size(), content_.size());

    auto past = get({.url = s->url("/blob.bin"), .range = "300000-"});
    EXPECT_EQ(past.result->status, 416);
    EXPECT_EQ(past.result->header("Content-Range"), "bytes */300000");

    auto log = s->requests();
    // Stops the test here on a wrong count, since the lines below index into the log.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["user_agent"], "vexlume/0.1.7");
    EXPECT_TRUE(log[0]["range"].is_null());
    EXPECT_EQ(log[1]["range"], "bytes=1000-");
    EXPECT_EQ(log[1]["if_range"], etag);
}

TEST_F(HttpClient, BodyShapes) {
    // chunked, no length, an early close (the end of the body, not a failure)
    struct Case {
        const char* name;
        Json extra;
        // How much of the start of content_ must arrive.
        size_t bytes;
        // Whether the response states a Content-Length. The close_after case has one and still
        // succeeds with 1234 bytes, so the caller has to compare the two.
        bool length;
    } cases[] = {
        {"chunked", {{"chunked", true}}, 300000, false},
        {"no_length", {{"no_length", true}}, 300000, false},
        {"close_after", {{"close_after", 1234}}, 1234, true},
        {"rate", {{"rate", 3000000}}, 300000, true},
    };
    for (const auto& c : cases) {
        auto s = serve(Json::array({file_route(c.extra)}));
        auto g = get({.url = s->url("/blob.bin")});
        ASSERT_TRUE(g.result) << c.name << ": " << g.result.error().text;
        EXPECT_EQ(g.body, content_.substr(0, c.bytes)) << c.name;
        EXPECT_EQ(g.result->content_length().has_value(), c.length) << c.name;
    }
}

TEST_F(HttpClient, RedirectsAreFollowedOnlyToHttp) {
    auto s = serve(Json::array({file_route(), {{"path", "/moved"}, {"redirect", "/blob.bin"}},
                                {{"path", "/local"}, {"redirect", "file:///etc/passwd"}}}));
    auto moved = get({.url = s->url("/moved")});
    ASSERT_TRUE(moved.result);
    EXPECT_EQ(moved.result->status, 200);
    // The response carries the address that finally answered, not the one requested.
    EXPECT_EQ(moved.result->url, s->url("/blob.bin"));
    EXPECT_EQ(moved.body.size(), content_.size());

    // One forbidden scheme reached through a redirect, then two asked for directly; all three must
    // fail before any body is delivered.
    for (std::string url : {s->url("/local"), std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x")}) {
        auto g = get({.url = url});
        ASSERT_FALSE(g.result) << url;
        EXPECT_EQ(g.result.error().kind, Failure::Kind::request) << url;
        EXPECT_TRUE(g.body.empty());
        // A scheme the client never speaks is named as such, ahead of libcurl's words.
        if (!url.starts_with("http")) EXPECT_TRUE(g.result.error().text.starts_with("地址无效")) << g.result.error().text;
    }
}

TEST_F(HttpClient, StatusesAndRefusedConnections) {
    auto s = serve(Json::array({{{"path", "/gone"}, {"status", 404}, {"body", "nope"}}}));
    auto g = get({.url = s->url("/gone")});
    // An error status is still a successful perform; turning it into a failure is left to callers
    // such as Attempt::on_response.
    ASSERT_TRUE(g.result);
    EXPECT_EQ(g.result->status, 404);
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(status_text(599), "599");

    // The address is copied while the server lives; after the reset nothing listens there, so
    // connecting is refused.
    const std::string dead = s->url("/gone");
    s.reset();
    auto refused = get({.url = dead});
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().kind, Failure::Kind::request);
    // The cause and what to do come first, libcurl's own text (which names the address) after.
    const std::string& text = refused.result.error().text;
    EXPECT_TRUE(text.starts_with("连不上服务器")) << text;
    // The full-width bracket closes the message template around libcurl's text, so its presence
    // shows the template was filled to its end.
    EXPECT_TRUE(text.ends_with("）")) << text;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
}

TEST_F(HttpClient, StallsAreAbortedAndCancelsActQuickly) {
    // Stalls far longer than any bound below: only the stall limit or the cancel ends them.
    auto s = serve(Json::array({{{"path", "/head"}, {"body", "x"}, {"stall_before_headers_ms", 600000}},
                                file_route({{"stall_after", 1000}, {"stall_ms", 600000}})}));
    const auto bound = vx::testing::scaled(10s);
    Params quick{.user_agent = "t", .stall_limit = 300ms};
    // The first path stalls before any header, the second after 1000 body bytes; both must report
    // stalled rather than request or read.
    for (const char* path : {"/head", "/blob.bin"}) {
        auto t0 = std::chrono::steady_clock::now();
        auto g = get({.url = s->url(path)}, quick);
        ASSERT_FALSE(g.result) << path;
        EXPECT_EQ(g.result.error().kind, Failure::Kind::stalled) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
    }
    for (const char* path : {"/head", "/blob.bin"}) {
        std::atomic<bool> cancel{false};
        std::chrono::steady_clock::time_point asked;
        // Earlier requests are already in the log, so the thread waits for the count to grow past
        // this value, not for a fixed number.
        const size_t before = s->requests().size();
        std::thread later([&] {  // once the request is in
            vx::testing::wait_until([&] { return s->requests().size() > before; });
            // A plain variable is enough: it is written before the thread ends and read only after
            // join().
            asked = std::chrono::steady_clock::now();
            cancel = true;
        });
        // These params keep the default stall limit of 120 seconds, so a stall abort cannot be
        // mistaken for the cancel.
        auto g = get({.url = s->url(path)}, {.user_agent = "t"}, [&] { return cancel.load(); });
        const auto ended = std::chrono::steady_clock::now();
        // Joined before the assertions, because a failed ASSERT returns at once and destroying a
        // joinable thread terminates the program.
        later.join();
        ASSERT_FALSE(g.result) << path;
        EXPECT_EQ(g.result.error().kind, Failure::Kind::cancelled) << path;
        EXPECT_LT(ended - asked, bound) << path;
    }
}

TEST_F(HttpClient, PostRepliesInOrderAndHandlersThatStop) {
    auto s = serve(Json::array({{{"path", "/chat"},
                                 {"method", "POST"},
                                 {"replies", Json::array({{{"status", 429}, {"body", "slow down"}},
                                                          {{"status", 200}, {"body", "{\"ok\":true}"}}})}}}));
    Request post{.method = "POST", .url = s->url("/chat"), .headers = {{"Authorization", "Bearer k"}},
                 .body = "{\"q\":1}"};
    auto first = get(post);
    auto second = get(post);
    // Only two replies are scripted; the third request gets the last one again.
    auto third = get(post);
    EXPECT_EQ(first.result->status, 429);
    EXPECT_EQ(first.body, "slow down");
    EXPECT_EQ(second.body, "{\"ok\":true}");
    EXPECT_EQ(third.result->status, 200);
    auto log = s->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["body"], "{\"q\":1}");
    // The log records that the header was present, not its value.
    EXPECT_EQ(log[0]["authorization"], true);

    // No route serves /missing, so the status is not 200 and the handler returns false. That must
    // surface as stopped, the one kind transfer_failure does not turn into a failure of its own.
    Handlers stop{.on_response = [](const Response& r) { return r.status == 200; }, .on_body = {}, .cancelled = {}};
    auto stopped = perform({.method = "POST", .url = s->url("/missing")}, stop, {.user_agent = "t"});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, Failure::Kind::stopped);
}

}  // namespace
}  // namespace vx::http_client
