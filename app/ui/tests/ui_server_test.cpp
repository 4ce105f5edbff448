// The UI server over real loopback connections: who may use it (prefix,
// token, cookie, page secret, Host, Origin) and the page a refused visitor
// reads, the asset table's answers and fall-backs, media with Range, the
// invoke round trip, the access table's refusals, the event-name rule, events
// and channels arriving in order on a page's stream, streams that stop
// counting as soon as they close, and subscriptions restored after a session
// was dropped.
#include "vx/http/test_client.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/ui/acl.h"
#include "vx/ui/app_context.h"
#include "vx/ui/ui_messages.h"
#include "vx/ui/ui_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace vx::app::ui;
using namespace std::chrono_literals;
using vx::Json;
using vx::http::Fields;
using vx::http::testing::Client;
using vx::http::testing::ClientResponse;
using vx::http::testing::Socket;

namespace {

const std::string kPage =
    "<!doctype html><html><head><title>t</title><script type=\"module\" src=\"./assets/app.js\"></script>"
    "<link rel=\"stylesheet\" href=\"./assets/app.css\"></head><body>page</body></html>";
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

// The page secret in a served page.
std::string page_secret_of(const std::string& page) {
    std::string mark = fmt::format("<meta name=\"{}\" content=\"", kPageMeta);
    size_t at = page.find(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    return page.substr(at, page.find('"', at) - at);
}

// A started server with the token exchanged for the cookie, and one page loaded.
struct Served {
    std::unique_ptr<UiServer> server;
    std::string prefix, cookie, page;

    Served(const AppContext& context, UiServerParams p) {
        auto s = UiServer::start(context, std::move(p));
        EXPECT_TRUE(s) << s.error();
        if (!s) return;
        server = std::move(*s);
        prefix = server->prefix();
        Client c(port());
        auto exchanged = c.get(server->start_url().substr(server->origin().size()));
        EXPECT_TRUE(exchanged && exchanged->status == 303);
        if (!exchanged) return;
        const std::string& set = *exchanged->field("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
        page = page_secret_of(get("/index.html")->body);
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(server->port()); }
    // GET <prefix><path> with the cookie.
    std::optional<ClientResponse> get(const std::string& path, Fields h = {}) {
        h.push_back({"Cookie", cookie});
        return Client(port()).get(prefix + path, h);
    }
    // POST <prefix>/invoke/<command> with the cookie and the page secret: status and body.
    std::pair<int, std::string> invoke(const std::string& command, const std::string& body,
                                       std::optional<std::string> page_secret = std::nullopt) {
        Fields h{{"Cookie", cookie}, {"Content-Type", "application/json"}};
        std::string secret = page_secret.value_or(page);
        if (!secret.empty()) h.push_back({std::string(kPageHeader), secret});
        auto r = Client(port()).request("POST", prefix + "/invoke/" + uri_component(command), h, body);
        if (!r) return {0, ""};
        return {static_cast<int>(r->status), r->body};
    }
};

struct Fixture : ::testing::Test {
    vx::testing::TestHome home;
    Assets assets;
    AppContext context = build_app_context(assets.table);
    vx::app::EventHub hub;
    std::vector<std::string> opened;
    std::unique_ptr<Served> s;

    UiServerParams params() {
        UiServerParams p;
        p.hub = &hub;
        p.invoke = [this](std::string_view command, Json args,
                          std::move_only_function<void(CommandReply)> done) {
            if (command == "echo") return done(args);
            if (command == "stream") {  // sends three messages to its channel, then answers
                std::string channel = args["onEvent"].get<std::string>();
                for (int i = 0; i < 3; ++i) hub.emit(channel, Json{{"n", i}});
                return done(Json("done"));
            }
            if (command == "later")  // answers from another thread
                return std::thread([done = std::move(done)]() mutable { done(Json("later")); }).detach();
            done(std::unexpected(fmt::format("Command {} not found", command)));
        };
        p.open = [this](const std::string& target) -> std::expected<void, std::string> {
            opened.push_back(target);
            return {};
        };
        return p;
    }
    void SetUp() override {
        s = std::make_unique<Served>(context, params());
        ASSERT_FALSE(s->cookie.empty());
        ASSERT_EQ(s->page.size(), 64u);
    }
};

// A server of the test's own parameters over an empty hub.
struct Bare : ::testing::Test {
    vx::testing::TestHome home;
    Assets assets;
    AppContext context = build_app_context(assets.table);
    vx::app::EventHub hub;
    UiServerParams params() {
        UiServerParams p;
        p.hub = &hub;
        return p;
    }
};

TEST_F(Fixture, OnlyTheOwnPageGetsIn) {
    const std::string host = "127.0.0.1:" + std::to_string(s->port());
    const std::string& prefix = s->prefix;
    ASSERT_EQ(prefix.size(), 33u);  // "/" and 128 bits in hex
    // One digit of a secret changed, wherever it is, shuts the door.
    auto changed = [](std::string v, size_t at) { return v.replace(at, 1, v[at] == 'a' ? "b" : "a"); };
    struct Case {
        const char* what;
        std::string path;
        Fields headers;
        unsigned status;
    } cases[] = {
        {"no cookie", prefix + "/index.html", {}, 403},
        {"wrong cookie", prefix + "/index.html", {{"Cookie", "vx_ui=00"}}, 403},
        {"cookie with its last digit changed", prefix + "/index.html",
         {{"Cookie", changed(s->cookie, s->cookie.size() - 1)}}, 403},
        {"cookie with a middle digit changed", prefix + "/index.html", {{"Cookie", changed(s->cookie, 40)}}, 403},
        {"cookie", prefix + "/index.html", {{"Cookie", s->cookie}}, 200},
        {"cookie among others", prefix + "/index.html", {{"Cookie", "a=b; " + s->cookie + "; c=d"}}, 200},
        {"no prefix", "/index.html", {{"Cookie", s->cookie}}, 403},
        {"root without prefix", "/", {{"Cookie", s->cookie}}, 403},
        {"another prefix", "/" + std::string(32, 'a') + "/index.html", {{"Cookie", s->cookie}}, 403},
        {"prefix as a name's start", prefix + "x/index.html", {{"Cookie", s->cookie}}, 403},
        {"prefix with its last digit changed", changed(prefix, 32) + "/index.html", {{"Cookie", s->cookie}}, 403},
        {"prefix with a middle digit changed", changed(prefix, 20) + "/index.html", {{"Cookie", s->cookie}}, 403},
        {"own origin", prefix + "/index.html", {{"Cookie", s->cookie}, {"Origin", s->server->origin()}}, 200},
        {"foreign origin", prefix + "/index.html", {{"Cookie", s->cookie}, {"Origin", "http://evil.example"}}, 403},
        {"opaque origin", prefix + "/index.html", {{"Cookie", s->cookie}, {"Origin", "null"}}, 403},
    };
    for (const auto& c : cases) {
        auto r = Client(s->port()).get(c.path, c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        if (c.status == 403) {
            EXPECT_EQ(r->body, msg::kLinkUsedPage) << c.what;  // a page a person can read, in Chinese
            EXPECT_TRUE(r->field("Content-Type")->starts_with("text/html")) << c.what;
            // A refused visitor holds no place of the connection cap.
            EXPECT_TRUE(r->field("Connection") && *r->field("Connection") == "close") << c.what;
        }
    }
    // Another Host, or a second one beside the own: the raw request names it.
    struct Raw {
        std::string hosts;
        unsigned status;
    } raw[] = {
        {"Host: localhost:" + std::to_string(s->port()) + "\r\n", 403},
        {"Host: " + host + "\r\nHost: localhost:" + std::to_string(s->port()) + "\r\n", 400},
        {"Host: " + host + "\r\nHost: " + host + "\r\n", 400},
    };
    for (const auto& c : raw) {
        Socket sock = Socket::connect(s->port());
        ASSERT_TRUE(sock.send(fmt::format("GET {}/index.html HTTP/1.1\r\n{}Cookie: {}\r\n\r\n", prefix, c.hosts, s->cookie)));
        auto r = sock.read_response();
        ASSERT_TRUE(r) << c.hosts;
        EXPECT_EQ(r->status, c.status) << c.hosts;
        EXPECT_TRUE(sock.closed_within(5s)) << c.hosts;
    }
    // Decided on the head, and the connection ended: a body announced and
    // never sent is not waited for, without the prefix, the cookie or (for a
    // command) the page secret.
    for (const std::string& head :
         {fmt::format("POST /upload HTTP/1.1\r\nHost: {}\r\n", host),
          fmt::format("POST {}/invoke/echo HTTP/1.1\r\nHost: {}\r\n", prefix, host),
          fmt::format("POST {}/invoke/echo HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n", prefix, host, s->cookie)}) {
        Socket sock = Socket::connect(s->port());
        ASSERT_TRUE(sock.send(head + "Content-Length: 1000000\r\n\r\n"));
        auto r = sock.read_response(5s);
        ASSERT_TRUE(r) << head;
        EXPECT_EQ(r->status, 403u) << head;
        EXPECT_TRUE(sock.closed_within(5s)) << head;
    }

    // Commands and the event stream need the page secret as well as the cookie.
    EXPECT_EQ(s->invoke("echo", "{}"), std::make_pair(200, std::string("{}")));
    auto forged = [&](size_t at) { return std::string(s->page).replace(at, 1, s->page[at] == 'a' ? "b" : "a"); };
    for (const std::string& bad :
         {std::string(), forged(40), forged(63), std::string(64, '0'), s->page.substr(0, 32)}) {
        EXPECT_EQ(s->invoke("echo", "{}", bad), std::make_pair(403, text_of(std::string(msg::kNoPageSecret)))) << bad;
        auto stream = s->get(std::string(kEventsPath), {{std::string(kPageHeader), bad}});
        EXPECT_EQ(stream->status, 403u) << bad;
    }
    // Every load of the page has its own secret, and each works.
    std::string second = page_secret_of(s->get("/")->body);
    EXPECT_NE(second, s->page);
    EXPECT_EQ(s->invoke("echo", "{}", second).first, 200);
}

TEST_F(Fixture, TheTokenIsExchangedOnceForAStrictHttpOnlyCookieOnThePrefix) {
    std::string url = s->server->start_url().substr(s->server->origin().size());
    ASSERT_TRUE(url.starts_with(s->prefix + "/?token=")) << url;
    Client c(s->port());
    auto again = c.get(url);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403);  // the token is spent: the page says so
    EXPECT_EQ(again->body, msg::kLinkUsedPage);
    auto with_cookie = c.get(url, {{"Cookie", s->cookie}});
    ASSERT_TRUE(with_cookie);
    EXPECT_EQ(with_cookie->status, 303);  // a reload of the start URL still reaches the page
    EXPECT_FALSE(with_cookie->field("Set-Cookie"));
    EXPECT_EQ(c.get(s->prefix + "/?token=deadbeef")->status, 403);
}

TEST_F(Bare, CookieAttributes) {
    UiServerParams p = params();
    auto s = UiServer::start(context, p);
    ASSERT_TRUE(s) << s.error();
    auto r = Client(static_cast<std::uint16_t>((*s)->port())).get((*s)->start_url().substr((*s)->origin().size()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(*r->field("Location"), (*s)->prefix() + "/index.html");
    std::string set = *r->field("Set-Cookie");
    EXPECT_TRUE(set.starts_with("vx_ui=")) << set;
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
    EXPECT_NE(set.find("; Path=" + (*s)->prefix() + ";"), std::string::npos) << set;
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
        auto r = s->get(c.path, {{"Accept-Encoding", "identity"}});
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 200) << c.path;
        EXPECT_NE(r->body.find(c.body_has), std::string::npos) << c.path;
        EXPECT_TRUE(r->field("Content-Type")->starts_with(c.type)) << c.path;
        EXPECT_FALSE(r->field("Content-Encoding")) << c.path;
    }
    auto page = s->get("/");
    // The page secret and the bridge come before anything else of the page,
    // under a strict policy; the page's own references point into the prefix.
    std::string secret = page_secret_of(page->body);
    EXPECT_NE(page->body.find(fmt::format("<head><meta name=\"vexlume-page\" content=\"{}\"><script defer src=\"{}{}\"></script>"
                                          "<title>",
                                          secret, s->prefix, kBridgePath)),
              std::string::npos)
        << page->body;
    EXPECT_NE(page->body.find("src=\"" + s->prefix + "/assets/app.js\""), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("href=\"" + s->prefix + "/assets/app.css\""), std::string::npos) << page->body;
    EXPECT_EQ(*page->field("Content-Security-Policy"), std::string(page_csp()));
    EXPECT_EQ(*page->field("Referrer-Policy"), "no-referrer");
    EXPECT_NE(std::string(page_csp()).find("script-src 'self'"), std::string::npos);
    auto bridge = s->get(std::string(kBridgePath));
    ASSERT_TRUE(bridge);
    EXPECT_NE(bridge->body.find("__VEXLUME__"), std::string::npos);
    EXPECT_NE(bridge->body.find("const PREFIX = \"" + s->prefix + "\";"), std::string::npos);
    EXPECT_TRUE(bridge->field("Content-Type")->starts_with("text/javascript"));
}

TEST_F(Fixture, BrotliWhenAcceptedElseDecompressed) {
    auto br = s->get("/assets/app.js", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(br);
    EXPECT_EQ(*br->field("Content-Encoding"), "br");
    EXPECT_EQ(br->body, assets.script);  // the stored bytes as they are
    auto plain = s->get("/assets/app.js", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->field("Content-Encoding"));
    EXPECT_EQ(plain->body, big_script());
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
    vx::testing::write_file(home.root() / "empty.mp4", "");
    ASSERT_EQ(::mkfifo((home.root() / "pipe.mp4").c_str(), 0600), 0);
    std::string url = "/asset/" + uri_component(media.string());
    auto whole = s->get(url);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, bytes);
    EXPECT_EQ(*whole->field("Accept-Ranges"), "bytes");

    struct Case {
        std::string range;
        int status;
        std::string body, content_range;
    } cases[] = {
        {"bytes=100-199", 206, bytes.substr(100, 100), "bytes 100-199/1000"},
        {"bytes=990-", 206, bytes.substr(990), "bytes 990-999/1000"},
        {"bytes=-5", 206, bytes.substr(995), "bytes 995-999/1000"},
        {"bytes=0-,0-", 200, bytes, ""},  // overlapping: the whole file once
        {"bytes=2000-3000", 416, "", "bytes */1000"},
    };
    for (const auto& c : cases) {
        auto r = s->get(url, {{"Range", c.range}});
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->body, c.body) << c.range;
        if (!c.content_range.empty()) {
            EXPECT_EQ(*r->field("Content-Range"), c.content_range) << c.range;
        }
    }
    // An empty file is answered whole at once; a FIFO, a folder, a missing or
    // relative path is not a file to serve.
    auto empty = s->get("/asset/" + uri_component((home.root() / "empty.mp4").string()));
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(*empty->field("Content-Length"), "0");
    for (std::string bad : {"/asset/" + uri_component((home.root() / "pipe.mp4").string()),
                            "/asset/" + uri_component((home.root() / "folder").string()),
                            "/asset/" + uri_component((home.root() / "missing.mp4").string()),
                            std::string("/asset/relative.txt"), std::string("/asset/%2Fetc%2Fpasswd%00.mp4")}) {
        auto r = s->get(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 404) << bad;
    }
}

TEST_F(Fixture, InvokeRoundTrip) {
    EXPECT_EQ(s->invoke("echo", R"({"a":[1,2.5,"三"],"b":{"c":null}})"),
              std::make_pair(200, std::string(R"({"a":[1,2.5,"三"],"b":{"c":null}})")));
    EXPECT_EQ(s->invoke("echo", ""), std::make_pair(200, std::string("{}")));
    EXPECT_EQ(s->invoke("later", "{}"), std::make_pair(200, std::string("\"later\"")));
    EXPECT_EQ(s->invoke("nope", "{}"), std::make_pair(400, text_of("Command nope not found")));
    auto [status, body] = s->invoke("echo", "[1]");
    EXPECT_EQ(status, 400);
    EXPECT_NE(body.find("must be a JSON object"), std::string::npos);
    EXPECT_EQ(s->invoke("echo", "{bad").first, 400);
    EXPECT_EQ(s->invoke("plugin:app|version", "{}"), std::make_pair(200, std::string("\"0.1.7\"")));
}

TEST_F(Fixture, AccessTableRefusals) {
    for (const char* name : {"plugin:dialog|message", "plugin:updater|check", "plugin:shell|execute",
                             "plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
                             "plugin:flow|run", "plugin:evnt|listen", "plugin:"}) {
        EXPECT_EQ(s->invoke(name, "{}"), std::make_pair(400, text_of(acl_refusal(name)))) << name;
    }
    EXPECT_EQ(acl_refusal("plugin:flow|run"), "Command plugin:flow|run not allowed by ACL");
    // Program commands are not looked up: a misspelt one is "not found".
    EXPECT_EQ(s->invoke("flow_runn", "{}"), std::make_pair(400, text_of("Command flow_runn not found")));
    // Granted but not offered here: a clear text.
    EXPECT_EQ(s->invoke("plugin:window|title", "{}"),
              std::make_pair(400, text_of("Command plugin:window|title is not supported on this platform")));

    // Each granted name is one full plugin command, listed once, that the
    // main window may call.
    auto all = allowed_commands();
    ASSERT_FALSE(all.empty());
    std::set<std::string_view> unique(all.begin(), all.end());
    EXPECT_EQ(unique.size(), all.size());
    const std::regex full_name("plugin:[a-z_]+\\|[a-z_]+");
    for (auto name : all) {
        EXPECT_TRUE(std::regex_match(name.begin(), name.end(), full_name)) << name;
        EXPECT_TRUE(acl_allows(name, "main")) << name;
    }
    EXPECT_TRUE(acl_allows("plugin:event|listen", "main"));
    EXPECT_FALSE(acl_allows("plugin:event|listen", "other"));
    EXPECT_FALSE(acl_allows("plugin:event|listen", "main", /*local=*/false));
}

TEST_F(Fixture, EventNameRule) {
    for (const char* ok : {"flow://event", "update://closing-failed", "__CHANNEL__:12", "a_b-c/d:e", ""})
        EXPECT_TRUE(is_valid_event_name(ok)) << ok;
    for (const char* bad : {"flow event", "flow.event", "事件", "a\nb", "x?"})
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    auto [status, body] = s->invoke("plugin:event|listen", R"({"event":"flow event","target":{"kind":"Any"},"handler":1})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, text_of(std::string(msg::kBadEventName)));
    EXPECT_EQ(body, text_of("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
}

// Reads a page's event stream on a thread, collecting the data records.
struct StreamReader {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> records;
    std::string pending;
    unsigned status = 0;
    bool ended = false;
    std::atomic<bool> quit{false};
    Socket sock;
    std::thread thread;

    StreamReader(const Served& s, const std::string& page) : sock(Socket::connect(s.port())) {
        sock.send(fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n{}: {}\r\n\r\n", s.prefix,
                              kEventsPath, s.port(), s.cookie, kPageHeader, page));
        thread = std::thread([this] {
            bool head = true;
            while (!quit) {
                bool stopped = sock.read_while(
                    [this, &head](std::string_view d) {
                        std::lock_guard lock(mu);
                        pending.append(d);
                        if (head) {
                            size_t end = pending.find("\r\n\r\n");
                            if (end == std::string::npos) return !quit;
                            status = static_cast<unsigned>(std::stoul(pending.substr(9, 3)));
                            pending.erase(0, end + 4);
                            head = false;
                        }
                        for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                            std::string rec = pending.substr(0, end);
                            pending.erase(0, end + 2);
                            if (rec.starts_with("data: ")) records.push_back(*vx::json::parse(rec.substr(6)));
                        }
                        cv.notify_all();
                        return !quit;
                    },
                    100ms);
                if (!stopped && sock.closed_within(0ms)) break;
            }
            std::lock_guard lock(mu);
            ended = true;
            cv.notify_all();
        });
    }
    bool wait_for(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, vx::testing::work_limit(), [&] { return records.size() >= n; });
    }
    unsigned wait_status() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, vx::testing::work_limit(), [&] { return status != 0 || ended; });
        return status;
    }
    ~StreamReader() {
        quit = true;
        thread.join();
    }
};

TEST_F(Fixture, EventsArriveInOrderOnThePageStream) {
    auto listen = [&](const char* event, int handler) {
        auto [status, body] = s->invoke(
            "plugin:event|listen", fmt::format(R"({{"event":"{}","target":{{"kind":"Any"}},"handler":{}}})", event, handler));
        EXPECT_EQ(status, 200) << body;
        return body;
    };
    std::string flow_id = listen("flow://event", 7);
    std::string queue_id = listen("flow://queue", 8);
    StreamReader reader(*s, s->page);
    // Emitted before and while the stream connects: held for the session.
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
    EXPECT_EQ(s->invoke("plugin:event|unlisten", R"({"event":"flow://event","eventId":)" + flow_id + "}"),
              std::make_pair(200, std::string("null")));
    hub.emit("flow://event", Json("gone"));
    hub.emit("flow://queue", Json("last"));
    ASSERT_TRUE(reader.wait_for(201));
    std::lock_guard lock(reader.mu);
    EXPECT_EQ(reader.records.size(), 201u);
    EXPECT_EQ(reader.records.back()["payload"], "last");
}

TEST_F(Fixture, ChannelMessagesReachTheirCallback) {
    StreamReader reader(*s, s->page);
    ASSERT_EQ(reader.wait_status(), 200u);
    EXPECT_EQ(s->invoke("stream", R"({"onEvent":"__CHANNEL__:4242"})"), std::make_pair(200, std::string("\"done\"")));
    ASSERT_TRUE(reader.wait_for(3));
    std::lock_guard lock(reader.mu);
    for (int i = 0; i < 3; ++i) {
        const Json& r = reader.records[static_cast<size_t>(i)];
        EXPECT_EQ(r["handler"], 4242);
        EXPECT_EQ(r["channel"], true);
        EXPECT_EQ(r["payload"]["n"], i);
    }
}

TEST_F(Bare, AClosedStreamStopsCountingAtOnce) {
    UiServerParams p = params();
    p.max_streams = 2;
    Served s(context, p);
    // A new stream, given the moment the server needs to see the last one's
    // close (far less than the idle time of a stream that counted until then).
    auto open = [&](const std::string& page) {
        std::unique_ptr<StreamReader> r;
        vx::testing::wait_until([&] {
            r = std::make_unique<StreamReader>(s, page);
            return r->wait_status() == 200u;
        });
        return r;
    };
    // Many more page loads than the limit, one after another, each closing its
    // stream as a reload does: every new one is let in.
    for (int i = 0; i < 20; ++i) {
        std::string page = page_secret_of(s.get("/")->body);
        auto a = open(page);
        auto b = open(page_secret_of(s.get("/")->body));
        ASSERT_EQ(a->wait_status(), 200u) << i;
        ASSERT_EQ(b->wait_status(), 200u) << i;
        if (i == 0) {
            StreamReader over(s, page);
            EXPECT_EQ(over.wait_status(), 503u);  // two live: the third is refused
        }
        a.reset();  // the page goes away
    }
}

TEST_F(Bare, ADroppedSessionIsRestoredByTheBridge) {
    UiServerParams p = params();
    p.session_idle = 200ms;
    Served s(context, p);
    auto [status, id] = s.invoke("plugin:event|listen", R"({"event":"flow://event","target":{"kind":"Any"},"handler":9})");
    ASSERT_EQ(status, 200);
    std::this_thread::sleep_for(400ms);  // no stream for longer than the idle time: the session goes
    auto [_, other] = s.invoke("plugin:event|listen", R"({"event":"flow://other","handler":1})", page_secret_of(s.get("/")->body));
    StreamReader reader(s, s.page);
    ASSERT_EQ(reader.wait_status(), 200u);
    hub.emit("flow://event", Json("lost"));
    // What the bridge sends when its new stream opens.
    Client c(s.port());
    std::string body = fmt::format(R"({{"listeners":[{{"event":"flow://event","handler":9,"eventId":{}}},)"
                                   R"({{"event":"flow://x","handler":2,"eventId":99999}}],"channels":[77]}})",
                                   id);
    auto restored = c.request("POST", s.prefix + "/__vexlume__/subscriptions",
                              {{"Cookie", s.cookie}, {std::string(kPageHeader), s.page}}, body);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->status, 204u);
    c.request("POST", s.prefix + "/__vexlume__/subscriptions", {{"Cookie", s.cookie}, {std::string(kPageHeader), s.page}},
              body);  // twice: nothing doubles
    hub.emit("flow://x", Json("never given out"));
    hub.emit("flow://event", Json("back"));
    hub.emit("__CHANNEL__:77", Json("channel"));
    hub.emit("flow://event", Json("end"));  // the stream keeps order: nothing else comes before this
    ASSERT_TRUE(reader.wait_for(3));
    std::lock_guard lock(reader.mu);
    ASSERT_EQ(reader.records.size(), 3u);
    EXPECT_EQ(reader.records[0]["payload"], "back");
    EXPECT_EQ(text_of(reader.records[0]["id"]), id);  // the id the page holds for unlisten
    EXPECT_EQ(reader.records[1]["handler"], 77);
    EXPECT_EQ(reader.records[2]["payload"], "end");
    (void)other;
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
        auto [status, body] = s->invoke("plugin:shell|open", vx::json::write(Json{{"path", c.target}}));
        EXPECT_EQ(status, c.opens ? 200 : 400) << c.target << " " << body;
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.target;
        EXPECT_EQ(is_openable_link(c.target), c.opens) << c.target;
    }
}

TEST_F(Fixture, DialogsAreThePagesInABrowser) {
    EXPECT_EQ(s->invoke("plugin:dialog|open", R"({"options":{}})"),
              std::make_pair(400, text_of(std::string(msg::kDialogInPage))));
    auto bridge = s->get(std::string(kBridgePath));
    EXPECT_NE(bridge->body.find("const IN_WINDOW = false;"), std::string::npos);
    EXPECT_EQ(bridge_script(true, "/p").find("const IN_WINDOW = false;"), std::string::npos);
}

}  // namespace
