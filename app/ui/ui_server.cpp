// The UI server (ui_server.h) on cpp-httplib. One pool sized for the open
// event streams plus the callers; TCP_NODELAY on, a short keep-alive. Every
// request but the token exchange must carry the session cookie, the Host
// "127.0.0.1:<port>" and, when present, the Origin of that host. Event
// deliveries are queued per page session under one mutex, in emission order;
// the hub's listener only queues, so an emitting command never waits on a page.
#include "vx/ui/ui_server.h"

#include "vx/dispatch/invoke.h"
#include "vx/ui/acl.h"
#include "vx/ui/ui_messages.h"
#include "vx/log.h"

#include <httplib.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vx::app::ui {

namespace {

using Clock = std::chrono::steady_clock;

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view item = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    }
    return std::nullopt;
}

// "br" among the Accept-Encoding items, unless its weight is zero.
bool accepts_brotli(const httplib::Request& req) {
    std::string header = req.get_header_value("Accept-Encoding");
    std::string_view rest = header;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view name = trim(item.substr(0, semi));
        if (name.size() != 2 || std::tolower(name[0]) != 'b' || std::tolower(name[1]) != 'r') continue;
        if (semi == std::string_view::npos) return true;
        std::string_view param = trim(item.substr(semi + 1));
        if (!param.starts_with("q=")) return true;
        param.remove_prefix(2);
        return param.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

bool valid_session_id(std::string_view s) {
    return !s.empty() && s.size() <= 64 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// "__CHANNEL__:<digits>" anywhere in the arguments: the channels the call streams to.
void collect_channels(const Json& v, std::vector<uint64_t>& out) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        constexpr std::string_view prefix = "__CHANNEL__:";
        if (s.size() > prefix.size() && s.size() <= prefix.size() + 19 && s.starts_with(prefix) &&
            std::all_of(s.begin() + prefix.size(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
            out.push_back(std::stoull(s.substr(prefix.size())));
    } else if (v.is_structured()) {
        for (const auto& item : v) collect_channels(item, out);
    }
}

struct Subscription {
    uint64_t event_id = 0;
    std::string event;
    uint64_t handler = 0;
    bool channel = false;
};

struct Session {
    std::vector<Subscription> subs;
    std::deque<std::string> queue;  // "data: ...\n\n" records waiting for the stream
    uint64_t stream_generation = 0;  // 0: no stream attached
    Clock::time_point detached_at = Clock::now();
};

// The page with the bridge loaded before everything else.
std::string inject_bridge(std::string page) {
    std::string tag = "<script src=\"" + std::string(kBridgePath) + "\"></script>";
    std::string lower = page;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t head = lower.find("<head");
    size_t at = head == std::string::npos ? std::string::npos : lower.find('>', head);
    if (at == std::string::npos) return tag + page;
    page.insert(at + 1, tag);
    return page;
}

std::string error_body(const std::string& text) { return vx::json::write(Json(text)); }

}  // namespace

struct UiServer::Impl {
    const AppContext& ctx;
    UiServerParams params;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string token = random_hex(32);
    std::string cookie = random_hex(32);
    std::atomic<bool> token_used{false};
    std::string host, origin, bridge;
    EventHub* hub = nullptr;
    uint64_t hub_listener = 0;

    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::map<std::string, Session, std::less<>> sessions;
    uint64_t next_event_id = 0, next_generation = 0;
    std::size_t open_streams = 0;

    Impl(const AppContext& c, UiServerParams p) : ctx(c), params(std::move(p)) {}

    // ---- access -----------------------------------------------------------
    bool host_ok(const httplib::Request& req) const { return req.get_header_value("Host") == host; }
    bool origin_ok(const httplib::Request& req) const {
        return !req.has_header("Origin") || req.get_header_value("Origin") == origin;
    }
    bool cookie_ok(const httplib::Request& req) const {
        std::string header = req.get_header_value("Cookie");
        auto v = cookie_value(header, kCookieName);
        return v && same_secret(*v, cookie);
    }

    static void forbid(httplib::Response& res) {
        res.status = 403;
        res.set_content(std::string(msg::kForbidden), "text/plain");
    }

    // GET with ?token=: the one exchange of the launch token for the cookie.
    void exchange(const httplib::Request& req, httplib::Response& res) {
        bool fresh = same_secret(req.get_param_value("token"), token) && !token_used.exchange(true);
        if (!fresh && !cookie_ok(req)) return forbid(res);
        if (fresh)
            res.set_header("Set-Cookie",
                           std::string(kCookieName) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
        res.status = 303;
        res.set_header("Location", "/index.html");
    }

    // ---- the page and its assets --------------------------------------------
    void serve_asset(const httplib::Request& req, httplib::Response& res) {
        const EmbeddedAsset* asset = ctx.assets.resolve(req.path);
        if (!asset) {
            res.status = 404;
            return;
        }
        bool page = asset->path == "/index.html" || asset->mime.starts_with("text/html");
        if (page) {
            auto bytes = brotli_decompress(asset->brotli);
            res.set_header("Content-Security-Policy", ctx.csp);
            res.set_content(inject_bridge(std::move(*bytes)), "text/html; charset=utf-8");
            return;
        }
        res.set_header("Vary", "Accept-Encoding");
        if (accepts_brotli(req)) {
            std::string_view stored = asset->brotli;
            res.set_header("Content-Encoding", "br");
            res.set_content_provider(stored.size(), std::string(asset->mime),
                                     [stored](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return sink.write(stored.data() + offset, length);
                                     });
            return;
        }
        auto bytes = brotli_decompress(asset->brotli);
        res.set_content(std::move(*bytes), std::string(asset->mime));
    }

    // GET /asset/<path>: a local regular file, with Range.
    void serve_media(const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path.substr(std::string_view("/asset/").size());
        struct stat st {};
        int fd = -1;
        if (path.starts_with('/') && path.find('\0') == std::string::npos)
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            res.status = 404;
            return;
        }
        // An unsatisfiable range is answered here: the library's own answer
        // to it leaves the connection unreadable.
        const auto size = static_cast<ssize_t>(st.st_size);
        for (const auto& [first, last] : req.ranges) {
            bool bad = first == -1 ? last <= 0 : (first >= size || (last != -1 && last < first));
            if (bad) {
                ::close(fd);
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
        }
        auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
            ::close(*f);
            delete f;
        });
        res.set_header("Accept-Ranges", "bytes");
        // A page opened from here could run scripts; give it an origin of its own.
        res.set_header("Content-Security-Policy", "sandbox allow-scripts");
        res.set_content_provider(static_cast<size_t>(st.st_size), std::string(mime_for_path(path)),
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     char buf[65536];
                                     while (length > 0) {
                                         ssize_t n = ::pread(*file, buf, std::min(length, sizeof buf),
                                                             static_cast<off_t>(offset));
                                         if (n <= 0) return false;
                                         if (!sink.write(buf, static_cast<size_t>(n))) return false;
                                         offset += static_cast<size_t>(n);
                                         length -= static_cast<size_t>(n);
                                     }
                                     return true;
                                 });
    }

    // ---- events -----------------------------------------------------------
    void on_hub_event(const Event& e) {
        std::lock_guard lock(mu);
        bool any = false;
        for (auto& [id, s] : sessions)
            for (const auto& sub : s.subs) {
                if (sub.event != e.name) continue;
                Json m = Json::object();
                m["handler"] = sub.handler;
                if (sub.channel) {
                    m["channel"] = true;
                } else {
                    m["event"] = e.name;
                    m["id"] = sub.event_id;
                }
                m["payload"] = e.payload;
                s.queue.push_back("data: " + vx::json::write(m) + "\n\n");
                while (s.queue.size() > params.max_queued_events) s.queue.pop_front();
                any = true;
            }
        if (any) cv.notify_all();
    }

    // Drops sessions that have had no stream for a while. Caller holds mu.
    void expire_sessions() {
        auto now = Clock::now();
        std::erase_if(sessions, [&](const auto& kv) {
            return kv.second.stream_generation == 0 && now - kv.second.detached_at > params.session_idle;
        });
    }

    Session& session_locked(const std::string& id) {
        expire_sessions();
        return sessions[id];
    }

    void stream(const httplib::Request& req, httplib::Response& res) {
        std::string sid = req.get_param_value("session");
        if (!valid_session_id(sid)) {
            res.status = 400;
            return;
        }
        uint64_t generation;
        {
            std::lock_guard lock(mu);
            if (stopping || open_streams >= params.max_streams) {
                res.status = 503;
                return;
            }
            Session& s = session_locked(sid);
            generation = s.stream_generation = ++next_generation;
            ++open_streams;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, sid, generation](size_t offset, httplib::DataSink& sink) {
                std::string out = offset == 0 ? std::string(": open\n\n") : std::string();
                {
                    std::unique_lock lock(mu);
                    auto ready = [&] {
                        auto it = sessions.find(sid);
                        return stopping || it == sessions.end() || it->second.stream_generation != generation ||
                               !it->second.queue.empty();
                    };
                    if (out.empty() && !cv.wait_for(lock, params.stream_ping, ready)) out = ": ping\n\n";
                    auto it = sessions.find(sid);
                    if (stopping || it == sessions.end() || it->second.stream_generation != generation) {
                        lock.unlock();
                        sink.done();
                        return true;
                    }
                    while (!it->second.queue.empty()) {
                        out += it->second.queue.front();
                        it->second.queue.pop_front();
                    }
                }
                return sink.write(out.data(), out.size());
            },
            [this, sid, generation](bool) {
                std::lock_guard lock(mu);
                --open_streams;
                auto it = sessions.find(sid);
                if (it != sessions.end() && it->second.stream_generation == generation) {
                    it->second.stream_generation = 0;
                    it->second.detached_at = Clock::now();
                }
            });
    }

    std::expected<Json, std::string> listen(const std::string& sid, const Json& args) {
        if (!valid_session_id(sid)) return std::unexpected(std::string(msg::kNoPageSession));
        auto event = args.find("event");
        if (event == args.end() || !event->is_string())
            return std::unexpected(
                fmt::format(fmt::runtime(msg::kBadArgument), "event", "plugin:event|listen", "expected a string"));
        const auto& name = event->get_ref<const std::string&>();
        if (!is_valid_event_name(name)) return std::unexpected(std::string(msg::kBadEventName));
        auto handler = args.find("handler");
        if (handler == args.end() || !handler->is_number_unsigned())
            return std::unexpected(fmt::format(fmt::runtime(msg::kBadArgument), "handler", "plugin:event|listen",
                                               "expected a callback id"));
        std::lock_guard lock(mu);
        Session& s = session_locked(sid);
        if (s.subs.size() >= params.max_listeners) return std::unexpected(std::string(msg::kTooManyListeners));
        uint64_t id = ++next_event_id;
        s.subs.push_back({id, name, handler->get<uint64_t>(), false});
        return Json(id);
    }

    std::expected<Json, std::string> unlisten(const std::string& sid, const Json& args) {
        auto event = args.find("event");
        auto event_id = args.find("eventId");
        if (event == args.end() || !event->is_string())
            return std::unexpected(
                fmt::format(fmt::runtime(msg::kBadArgument), "event", "plugin:event|unlisten", "expected a string"));
        if (!is_valid_event_name(event->get_ref<const std::string&>()))
            return std::unexpected(std::string(msg::kBadEventName));
        if (event_id == args.end() || !event_id->is_number_unsigned())
            return std::unexpected(
                fmt::format(fmt::runtime(msg::kBadArgument), "eventId", "plugin:event|unlisten", "expected a number"));
        std::lock_guard lock(mu);
        if (auto it = sessions.find(sid); it != sessions.end()) {
            uint64_t id = event_id->get<uint64_t>();
            std::erase_if(it->second.subs, [&](const Subscription& s) {
                return !s.channel && s.event_id == id && s.event == event->get_ref<const std::string&>();
            });
        }
        return Json(nullptr);
    }

    void subscribe_channels(const std::string& sid, const Json& args) {
        std::vector<uint64_t> ids;
        collect_channels(args, ids);
        if (ids.empty() || !valid_session_id(sid)) return;
        std::lock_guard lock(mu);
        Session& s = session_locked(sid);
        for (uint64_t id : ids) {
            std::string name = "__CHANNEL__:" + std::to_string(id);
            bool known = std::any_of(s.subs.begin(), s.subs.end(),
                                     [&](const Subscription& sub) { return sub.channel && sub.handler == id; });
            if (!known && s.subs.size() < params.max_listeners) s.subs.push_back({0, name, id, true});
        }
    }

    void drop_channel(const std::string& sid, uint64_t id) {
        std::lock_guard lock(mu);
        if (auto it = sessions.find(sid); it != sessions.end())
            std::erase_if(it->second.subs, [&](const Subscription& s) { return s.channel && s.handler == id; });
    }

    // ---- commands ---------------------------------------------------------
    std::expected<Json, std::string> shell_command(const std::string& name, const Json& args,
                                                   const std::string& sid) {
        if (!acl_allows(name, kMainWindowLabel)) return std::unexpected(acl_refusal(name));
        if (name == "plugin:event|listen") return listen(sid, args);
        if (name == "plugin:event|unlisten") return unlisten(sid, args);
        if (name == "plugin:app|version") return Json(ctx.version);
        if (name == "plugin:app|name") return Json(ctx.product_name);
        if (name == "plugin:app|identifier") return Json(ctx.identifier);
        if (name == "plugin:shell|open") {
            auto path = args.find("path");
            if (path == args.end() || !path->is_string())
                return std::unexpected(
                    fmt::format(fmt::runtime(msg::kBadArgument), "path", name, "expected a string"));
            const auto& target = path->get_ref<const std::string&>();
            if (!is_openable_link(target)) return std::unexpected(fmt::format(fmt::runtime(msg::kOpenRefused), target));
            if (!params.open) return std::unexpected(fmt::format(fmt::runtime(msg::kNotSupported), name));
            if (auto ok = params.open(target); !ok)
                return std::unexpected(fmt::format(fmt::runtime(msg::kOpenFailed), target, ok.error()));
            return Json(nullptr);
        }
        if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
            if (!params.in_window || !params.dialogs) return std::unexpected(std::string(msg::kDialogInPage));
            Json options = args.contains("options") ? args["options"] : Json::object();
            if (!options.is_object()) options = Json::object();
            return params.dialogs(name == "plugin:dialog|open" ? "open" : "save", options);
        }
        return std::unexpected(fmt::format(fmt::runtime(msg::kNotSupported), name));
    }

    void invoke_route(const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        std::expected<Json, std::string> reply;
        auto args = req.body.empty() ? std::expected<Json, vx::json::ParseError>(Json::object())
                                     : vx::json::parse(req.body);
        if (!args) {
            reply = std::unexpected(fmt::format(fmt::runtime(msg::kArgsNotObject), args.error().text()));
        } else if (!args->is_object()) {
            reply = std::unexpected(fmt::format(fmt::runtime(msg::kArgsNotObject), "not an object"));
        } else {
            std::string sid = req.get_header_value(std::string(kSessionHeader));
            if (name.starts_with("plugin:")) {
                reply = shell_command(name, *args, sid);
            } else {
                subscribe_channels(sid, *args);
                try {
                    reply = params.invoke(name, *args);
                } catch (const std::exception& e) {
                    reply = std::unexpected(std::string(e.what()));
                }
            }
        }
        res.set_header("Cache-Control", "no-store");
        if (reply) {
            res.set_content(vx::json::write(*reply), "application/json");
        } else {
            res.status = 400;
            res.set_content(error_body(reply.error()), "application/json");
        }
    }

    void ready_route(const httplib::Request& req, httplib::Response& res) {
        std::string title;
        if (auto body = vx::json::parse(req.body); body && body->is_object() && body->contains("title") &&
                                                    (*body)["title"].is_string())
            title = (*body)["title"].get<std::string>();
        VX_INFO("vexlume", msg::kPageReady, title);
        if (params.on_page_ready) params.on_page_ready(title);
        res.status = 204;
    }

    void routes() {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!host_ok(req) || !origin_ok(req)) {
                forbid(res);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.method == "GET" && req.has_param("token")) {
                exchange(req, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!cookie_ok(req)) {
                forbid(res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-cache");
        });
        server.Post(R"(/invoke/(.+))", [this](const auto& req, auto& res) { invoke_route(req, res); });
        server.Get(std::string(kBridgePath), [this](const auto&, auto& res) {
            res.set_content(bridge, "text/javascript; charset=utf-8");
        });
        server.Get("/__vexlume__/events", [this](const auto& req, auto& res) { stream(req, res); });
        server.Post("/__vexlume__/ready", [this](const auto& req, auto& res) { ready_route(req, res); });
        server.Delete(R"(/__vexlume__/channels/(\d{1,19}))", [this](const auto& req, auto& res) {
            drop_channel(req.get_header_value(std::string(kSessionHeader)), std::stoull(req.matches[1]));
            res.status = 204;
        });
        server.Get(R"(/asset/.*)", [this](const auto& req, auto& res) { serve_media(req, res); });
        server.Get(R"(/.*)", [this](const auto& req, auto& res) { serve_asset(req, res); });
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            if (stopping) return;
            stopping = true;
        }
        cv.notify_all();
        if (hub_listener) hub->unlisten(hub_listener);
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

std::expected<std::unique_ptr<UiServer>, std::string> UiServer::start(const AppContext& context,
                                                                     UiServerParams params) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium failed to initialise"));
    auto impl = std::make_unique<Impl>(context, std::move(params));
    Impl& s = *impl;
    if (!s.params.invoke) s.params.invoke = [](std::string_view c, const Json& a) { return vx::app::invoke(c, a); };
    s.hub = s.params.hub ? s.params.hub : &vx::app::events();
    s.bridge = bridge_script(s.params.in_window);
    std::size_t threads = s.params.max_streams + s.params.callers;
    s.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s.server.set_tcp_nodelay(true);
    s.server.set_keep_alive_timeout(s.params.keep_alive_seconds);
    s.server.set_keep_alive_max_count(1000);
    s.server.set_payload_max_length(64 * 1024 * 1024);
    s.server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    s.routes();
    bool bound = s.params.port == 0 ? (s.port = s.server.bind_to_any_port("127.0.0.1")) > 0
                                    : s.server.bind_to_port("127.0.0.1", s.port = s.params.port);
    if (!bound) return std::unexpected(std::string(msg::kServerBindFailed));
    s.host = "127.0.0.1:" + std::to_string(s.port);
    s.origin = "http://" + s.host;
    s.hub_listener = s.hub->listen([&s](const Event& e) { s.on_hub_event(e); });
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    VX_INFO("vexlume", msg::kServerListening, s.port);
    return std::unique_ptr<UiServer>(new UiServer(std::move(impl)));
}

UiServer::UiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UiServer::~UiServer() { stop(); }
int UiServer::port() const { return impl_->port; }
std::string UiServer::origin() const { return impl_->origin; }
std::string UiServer::start_url() const { return impl_->origin + "/?token=" + impl_->token; }
void UiServer::stop() { impl_->stop(); }

// The rule "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+": one of the four
// beginnings, a word character, then at least one character that is not a
// line break (or a second word character).
bool is_openable_link(std::string_view target) {
    auto word = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (!target.starts_with(prefix)) continue;
        std::string_view rest = target.substr(prefix.size());
        if (rest.size() < 2 || !word(static_cast<unsigned char>(rest[0]))) continue;
        if (word(static_cast<unsigned char>(rest[1])) || (rest[1] != '\n' && rest[1] != '\r')) return true;
    }
    return false;
}

}  // namespace vx::app::ui
