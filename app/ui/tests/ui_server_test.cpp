// The UI server over real loopback connections: who may use it (token,
// cookie, Host, Origin), the asset table's answers and fall-backs, media with
// Range, the invoke round trip, the access table's refusals, the event-name
// rule, and events and channels arriving in order on a page's stream.
#include "vx/ui/acl.h"
#include "vx/ui/app_context.h"
#include "vx/ui/ui_messages.h"
#include "vx/ui/ui_server.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>

namespace fs = std::filesystem;
using namespace vx::app::ui;
using vx::Json;

namespace {

const std::string kPage = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";
const std::string kCss = "body{color:red}";
std::string big_script() {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += fmt::format("console.log({});\n", i);
    return s;
}

struct Assets {
    std::string page = brotli_compress(kPage), script = brotli_compress(big_script()), css = brotli_compress(kCss);
    std::array<EmbeddedAsset, 4> table{{
        {"/index.html", "text/html", page},
        {"/assets/app.js", "text/javascript", script},
        {"/assets/app.css", "text/css", css},
        {"/assets/broken.js", "text/javascript", "not brotli at all"},
    }};
};

// encodeURIComponent, as the bridge forms command and media paths.
std::string uri_component(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string text_of(vx::Json v) { return vx::json::write(v); }

struct Fixture : ::testing::Test {
    vx::testing::TestHome home;
    Assets assets;
    AppContext context = build_app_context(assets.table);
    vx::app::EventHub hub;
    std::vector<std::string> opened;
    std::unique_ptr<UiServer> server;
    std::string cookie;

    void SetUp() override {
        UiServerParams p;
        p.hub = &hub;
        p.stream_ping = std::chrono::milliseconds(100);
        p.invoke = [this](std::string_view command, const Json& args) -> std::expected<Json, std::string> {
            if (command == "echo") return args;
            if (command == "stream") {  // sends three messages to its channel, then answers
                std::string channel = args["onEvent"].get<std::string>();
                for (int i = 0; i < 3; ++i) hub.emit(channel, Json{{"n", i}});
                return Json("done");
            }
            return std::unexpected(fmt::format("Command {} not found", command));
        };
        p.open = [this](const std::string& target) -> std::expected<void, std::string> {
            opened.push_back(target);
            return {};
        };
        auto s = UiServer::start(context, std::move(p));
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        auto exchanged = client().Get(server->start_url().substr(server->origin().size()));
        ASSERT_TRUE(exchanged);
        ASSERT_EQ(exchanged->status, 303);
        std::string set = exchanged->get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        c.set_url_encode(false);
        return c;
    }
    httplib::Headers authed(httplib::Headers h = {}) const {
        h.emplace("Cookie", cookie);
        return h;
    }
    httplib::Result get(const std::string& path, httplib::Headers h = {}) { return client().Get(path, authed(h)); }
    // POST /invoke/<command>: status and body.
    std::pair<int, std::string> invoke(const std::string& command, const std::string& body,
                                       const std::string& session = "") {
        httplib::Headers h = authed();
        if (!session.empty()) h.emplace(std::string(kSessionHeader), session);
        auto r = client().Post("/invoke/" + uri_component(command), h, body, "application/json");
        if (!r) return {0, ""};
        return {r->status, r->body};
    }
};

TEST_F(Fixture, OnlyTheOwnPageGetsIn) {
    std::string host = "127.0.0.1:" + std::to_string(server->port());
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no cookie", {}, 403},
        {"wrong cookie", {{"Cookie", "vx_ui=00"}}, 403},
        {"cookie", {{"Cookie", cookie}}, 200},
        {"cookie among others", {{"Cookie", "a=b; " + cookie + "; c=d"}}, 200},
        {"foreign host", {{"Cookie", cookie}, {"Host", "evil.example:80"}}, 403},
        {"localhost name", {{"Cookie", cookie}, {"Host", "localhost:" + std::to_string(server->port())}}, 403},
        {"own origin", {{"Cookie", cookie}, {"Origin", server->origin()}}, 200},
        {"foreign origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
        {"opaque origin", {{"Cookie", cookie}, {"Origin", "null"}}, 403},
    };
    for (const auto& c : cases) {
        auto r = client().Get("/index.html", c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
    // Invoke and the event stream are guarded alike.
    auto r = client().Post("/invoke/echo", "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(client().Get("/__vexlume__/events?session=abc")->status, 403);
    (void)host;
}

TEST_F(Fixture, TheTokenIsExchangedOnceForAStrictHttpOnlyCookie) {
    // SetUp exchanged it; the cookie carries the attributes.
    std::string url = server->start_url().substr(server->origin().size());
    httplib::Client c = client();
    auto again = c.Get(url);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403);  // the token is spent
    auto with_cookie = c.Get(url, authed());
    ASSERT_TRUE(with_cookie);
    EXPECT_EQ(with_cookie->status, 303);  // a reload of the start URL still reaches the page
    EXPECT_FALSE(with_cookie->has_header("Set-Cookie"));
    EXPECT_EQ(c.Get("/?token=deadbeef")->status, 403);
}

TEST(UiServerCookie, CookieAttributes) {
    vx::testing::TestHome home;
    Assets assets;
    AppContext context = build_app_context(assets.table);
    vx::app::EventHub hub;
    UiServerParams p;
    p.hub = &hub;
    auto s = UiServer::start(context, p);
    ASSERT_TRUE(s) << s.error();
    httplib::Client c("127.0.0.1", (*s)->port());
    auto r = c.Get((*s)->start_url().substr((*s)->origin().size()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/index.html");
    std::string set = r->get_header_value("Set-Cookie");
    EXPECT_TRUE(set.starts_with("vx_ui=")) << set;
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
    EXPECT_NE(set.find("; Path=/"), std::string::npos) << set;
    // The token is not the cookie.
    std::string token = (*s)->start_url().substr((*s)->start_url().find("token=") + 6);
    EXPECT_EQ(set.find(token), std::string::npos);
}

TEST_F(Fixture, AssetsAndTheirFallBacks) {
    struct Case {
        const char* path;
        std::string body_has;
        const char* type;
    } cases[] = {
        {"/", "page", "text/html"},          {"/index.html", "page", "text/html"},
        {"/index", "page", "text/html"},     {"/assets/", "page", "text/html"},
        {"/flow/x/y", "page", "text/html"},  {"/assets/broken.js", "page", "text/html"},
        {"/assets/app.css", kCss, "text/css"}, {"/assets/app.js", "console.log(19999);", "text/javascript"},
    };
    for (const auto& c : cases) {
        auto r = get(c.path, {{"Accept-Encoding", "identity"}});
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 200) << c.path;
        EXPECT_NE(r->body.find(c.body_has), std::string::npos) << c.path;
        EXPECT_TRUE(r->get_header_value("Content-Type").starts_with(c.type)) << c.path;
        EXPECT_FALSE(r->has_header("Content-Encoding")) << c.path;
    }
    auto page = get("/");
    // The bridge loads before anything else of the page, under a strict policy.
    EXPECT_NE(page->body.find("<head><script src=\"/__vexlume__/bridge.js\"></script><title>"), std::string::npos)
        << page->body;
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), std::string(page_csp()));
    EXPECT_NE(std::string(page_csp()).find("script-src 'self'"), std::string::npos);
    auto bridge = get(std::string(kBridgePath));
    ASSERT_TRUE(bridge);
    EXPECT_NE(bridge->body.find("__VEXLUME__"), std::string::npos);
    EXPECT_TRUE(bridge->get_header_value("Content-Type").starts_with("text/javascript"));
}

TEST_F(Fixture, BrotliWhenAcceptedElseDecompressed) {
    httplib::Client c = client();
    c.set_decompress(false);
    auto br = c.Get("/assets/app.js", authed({{"Accept-Encoding", "gzip, deflate, br"}}));
    ASSERT_TRUE(br);
    EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(br->body, assets.script);  // the stored bytes as they are
    auto plain = c.Get("/assets/app.js", authed({{"Accept-Encoding", "gzip"}}));
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->get_header_value("Content-Encoding"), "br");
    AssetTable table(assets.table);
    EXPECT_EQ(table.get("/assets/app.js"), big_script());
    EXPECT_FALSE(table.get("/assets/broken.js"));
    EXPECT_FALSE(table.get("/nope"));
}

TEST_F(Fixture, MediaByPathWithRange) {
    fs::path media = home.root() / "clip 片段.bin";
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
    vx::testing::write_file(media, bytes);
    fs::create_directories(home.root() / "folder");
    std::string url = "/asset/" + uri_component(media.string());
    auto whole = get(url);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, bytes);
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

    struct Case {
        std::string range;
        int status;
        std::string body, content_range;
    } cases[] = {
        {"bytes=100-199", 206, bytes.substr(100, 100), "bytes 100-199/1000"},
        {"bytes=990-", 206, bytes.substr(990), "bytes 990-999/1000"},
        {"bytes=-5", 206, bytes.substr(995), "bytes 995-999/1000"},
        {"bytes=2000-3000", 416, "", ""},
    };
    for (const auto& c : cases) {
        auto r = get(url, {{"Range", c.range}});
        ASSERT_TRUE(r) << c.range << " " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(r->body, c.body) << c.range;
            EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        }
    }
    for (std::string bad : {"/asset/" + uri_component((home.root() / "folder").string()),
                            "/asset/" + uri_component((home.root() / "missing.mp4").string()),
                            std::string("/asset/relative.txt")}) {
        auto r = get(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 404) << bad;
    }
}

TEST_F(Fixture, InvokeRoundTrip) {
    EXPECT_EQ(invoke("echo", R"({"a":[1,2.5,"三"],"b":{"c":null}})"),
              std::make_pair(200, std::string(R"({"a":[1,2.5,"三"],"b":{"c":null}})")));
    EXPECT_EQ(invoke("echo", ""), std::make_pair(200, std::string("{}")));
    EXPECT_EQ(invoke("nope", "{}"), std::make_pair(400, text_of("Command nope not found")));
    auto [status, body] = invoke("echo", "[1]");
    EXPECT_EQ(status, 400);
    EXPECT_NE(body.find("must be a JSON object"), std::string::npos);
    EXPECT_EQ(invoke("echo", "{bad").first, 400);
    EXPECT_EQ(invoke("plugin:app|version", "{}"), std::make_pair(200, std::string("\"0.1.7\"")));
}

TEST_F(Fixture, AccessTableRefusals) {
    for (const char* name : {"plugin:dialog|message", "plugin:updater|check", "plugin:shell|execute",
                             "plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
                             "plugin:flow|run", "plugin:evnt|listen", "plugin:"}) {
        EXPECT_EQ(invoke(name, "{}"), std::make_pair(400, text_of(acl_refusal(name)))) << name;
    }
    EXPECT_EQ(acl_refusal("plugin:flow|run"), "Command plugin:flow|run not allowed by ACL");
    // Program commands are not looked up: a misspelt one is "not found".
    EXPECT_EQ(invoke("flow_runn", "{}"), std::make_pair(400, text_of("Command flow_runn not found")));
    // Granted but not offered here: a clear text.
    EXPECT_EQ(invoke("plugin:window|title", "{}"),
              std::make_pair(400, text_of("Command plugin:window|title is not supported on this platform")));

    auto all = allowed_commands();
    EXPECT_EQ(all.size(), 95u);
    std::set<std::string_view> unique(all.begin(), all.end());
    EXPECT_EQ(unique.size(), 95u);
    for (auto name : all) EXPECT_TRUE(name.starts_with("plugin:")) << name;
    EXPECT_TRUE(acl_allows("plugin:event|listen", "main"));
    EXPECT_FALSE(acl_allows("plugin:event|listen", "other"));
    EXPECT_FALSE(acl_allows("plugin:event|listen", "main", /*local=*/false));
}

TEST_F(Fixture, EventNameRule) {
    for (const char* ok : {"flow://event", "update://closing-failed", "__CHANNEL__:12", "a_b-c/d:e", ""})
        EXPECT_TRUE(is_valid_event_name(ok)) << ok;
    for (const char* bad : {"flow event", "flow.event", "事件", "a\nb", "x?"})
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    auto [status, body] =
        invoke("plugin:event|listen", R"({"event":"flow event","target":{"kind":"Any"},"handler":1})", "page1");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, text_of(std::string(msg::kBadEventName)));
    EXPECT_EQ(body, text_of("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    // Without a page session there is no stream to deliver to.
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"flow://event","handler":1})").first, 400);
}

// Reads a page's event stream on a thread, collecting the data records.
struct StreamReader {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> records;
    std::string pending;
    std::atomic<bool> quit{false};
    std::thread thread;

    StreamReader(int port, std::string cookie, std::string session) {
        thread = std::thread([this, port, cookie, session] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(30);
            c.Get("/__vexlume__/events?session=" + session, {{"Cookie", cookie}}, [this](const char* d, size_t n) {
                std::lock_guard lock(mu);
                pending.append(d, n);
                for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                    std::string rec = pending.substr(0, end);
                    pending.erase(0, end + 2);
                    if (rec.starts_with("data: ")) records.push_back(*vx::json::parse(rec.substr(6)));
                }
                cv.notify_all();
                return !quit.load();
            });
        });
    }
    bool wait_for(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return records.size() >= n; });
    }
    ~StreamReader() {
        quit = true;
        thread.join();
    }
};

TEST_F(Fixture, EventsArriveInOrderOnThePageStream) {
    auto listen = [&](const char* event, int handler) {
        auto [status, body] =
            invoke("plugin:event|listen",
                   fmt::format(R"({{"event":"{}","target":{{"kind":"Any"}},"handler":{}}})", event, handler), "page-1");
        EXPECT_EQ(status, 200) << body;
        return body;
    };
    std::string flow_id = listen("flow://event", 7);
    std::string queue_id = listen("flow://queue", 8);
    StreamReader reader(server->port(), cookie, "page-1");
    // Emitted before and while the stream connects: queued for the session.
    for (int i = 0; i < 200; ++i) hub.emit(i % 2 ? "flow://event" : "flow://queue", Json{{"i", i}});
    hub.emit("flow://other", Json(1));  // nobody listens
    ASSERT_TRUE(reader.wait_for(200));
    {
        std::lock_guard lock(reader.mu);
        for (int i = 0; i < 200; ++i) {
            const Json& r = reader.records[static_cast<size_t>(i)];
            EXPECT_EQ(r["payload"]["i"], i);
            EXPECT_EQ(r["event"], i % 2 ? "flow://event" : "flow://queue");
            EXPECT_EQ(r["handler"], i % 2 ? 7 : 8);
            EXPECT_EQ(text_of(r["id"]), i % 2 ? flow_id : queue_id);
        }
    }
    // After unlisten the event no longer reaches the page.
    EXPECT_EQ(invoke("plugin:event|unlisten", R"({"event":"flow://event","eventId":)" + flow_id + "}", "page-1"),
              std::make_pair(200, std::string("null")));
    hub.emit("flow://event", Json("gone"));
    hub.emit("flow://queue", Json("last"));
    ASSERT_TRUE(reader.wait_for(201));
    std::lock_guard lock(reader.mu);
    EXPECT_EQ(reader.records.size(), 201u);
    EXPECT_EQ(reader.records.back()["payload"], "last");
}

TEST_F(Fixture, ChannelMessagesReachTheirCallback) {
    StreamReader reader(server->port(), cookie, "page-2");
    EXPECT_EQ(invoke("stream", R"({"onEvent":"__CHANNEL__:4242"})", "page-2"),
              std::make_pair(200, std::string("\"done\"")));
    ASSERT_TRUE(reader.wait_for(3));
    std::lock_guard lock(reader.mu);
    for (int i = 0; i < 3; ++i) {
        const Json& r = reader.records[static_cast<size_t>(i)];
        EXPECT_EQ(r["handler"], 4242);
        EXPECT_EQ(r["channel"], true);
        EXPECT_EQ(r["payload"]["n"], i);
    }
}

TEST_F(Fixture, ShellOpenFollowsTheLinkRule) {
    struct Case {
        const char* target;
        bool opens;
    } cases[] = {
        {"https://ffmpeg.org/download.html", true}, {"http://a", false},  // needs a character after the word
        {"http://ab", true},  {"mailto:someone@example.com", true}, {"tel:12345", true},
        {"file:///etc/passwd", false}, {"/home/user/video.mp4", false}, {"javascript:alert(1)", false},
        {"https://", false}, {"HTTPS://example.com", false}, {"--help https://x.y", false},
    };
    for (const auto& c : cases) {
        opened.clear();
        auto [status, body] = invoke("plugin:shell|open", vx::json::write(Json{{"path", c.target}}));
        EXPECT_EQ(status, c.opens ? 200 : 400) << c.target << " " << body;
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.target;
        EXPECT_EQ(is_openable_link(c.target), c.opens) << c.target;
    }
}

TEST_F(Fixture, DialogsAreThePagesInABrowser) {
    EXPECT_EQ(invoke("plugin:dialog|open", R"({"options":{}})"),
              std::make_pair(400, text_of(std::string(msg::kDialogInPage))));
    auto bridge = get(std::string(kBridgePath));
    EXPECT_NE(bridge->body.find("const IN_WINDOW = false;"), std::string::npos);
    EXPECT_EQ(bridge_script(true).find("const IN_WINDOW = false;"), std::string::npos);
}

}  // namespace
