// The UI server (ui_server.h) on the program's HTTP layer. Every request must
// name the launch's path prefix (compared in constant time), carry the Host
// "127.0.0.1:<port>" and, when present, the Origin of that host; all but the
// token exchange need the cookie, and commands, the event stream and the
// bridge's own calls also the page secret; all of it is decided on the head,
// before any of the body is read. A page secret is a nonce with its
// keyed hash, so any page this launch served is recognised without a list.
// Events are written to a page's live stream as they come (the stream only
// queues, so an emitting command never waits on a page) or held for it.
#include "vx/ui/ui_server.h"
#include "vx/ascii.h"

#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/dispatch_messages.h"
#include "vx/http/range.h"
#include "vx/http/server.h"
#include "vx/log.h"
#include "vx/task.h"
#include "vx/ui/acl.h"
#include "vx/ui/ui_messages.h"

#include <sodium.h>

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace vx::app::ui {

namespace {

using Clock = std::chrono::steady_clock;
using HttpReply = vx::http::Reply;
using vx::http::Request;
using vx::http::Response;

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}

// In time that depends on the length only: 16-byte blocks through the
// library's vector compare, then the rest byte by byte.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto* x = reinterpret_cast<const unsigned char*>(a.data());
    const auto* y = reinterpret_cast<const unsigned char*>(b.data());
    size_t i = 0;
    int differ = 0;
    for (; i + 16 <= a.size(); i += 16) differ |= crypto_verify_16(x + i, y + i);
    if (i < a.size()) differ |= sodium_memcmp(x + i, y + i, a.size() - i);
    return differ == 0;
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
bool accepts_brotli(const Request& req) {
    const std::string* header = req.field("Accept-Encoding");
    std::string_view rest = header ? std::string_view(*header) : std::string_view{};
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
    std::deque<std::string> queue;  // "data: ...\n\n" records held while no stream is live
    std::shared_ptr<http::Stream> stream;
    uint64_t stream_id = 0;
    Clock::time_point detached_at = Clock::now();
};

std::string error_body(const std::string& text) { return vx::json::write(Json(text)); }

// A JSON answer with the fields every answer ends with (as finish() adds them),
// made in one go: a command's answer is the most frequent of all.
Response json_response(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.fields.reserve(5);
    r.add("Content-Type", "application/json");
    r.add("Content-Length", std::to_string(body.size()));
    r.add("Cache-Control", "no-store");
    r.add("X-Content-Type-Options", "nosniff");
    r.add("Referrer-Policy", "no-referrer");
    if (!body.empty()) r.append(std::move(body));
    return r;
}

}  // namespace

struct UiServer::Impl {
    const AppContext& ctx;
    UiServerParams params;
    std::unique_ptr<http::Server> http;
    int port = 0;
    std::string prefix = "/" + random_hex(16);
    std::string cookie = random_hex(32);
    std::string page_key = random_hex(32);
    // The launch token: replaced (and usable once more) by fresh_start_url().
    mutable std::mutex token_mu;
    std::string token = random_hex(32);
    bool token_used = false;
    std::string host, origin, bridge;
    EventHub* hub = nullptr;
    uint64_t hub_listener = 0;

    std::mutex mu;
    bool stopping = false;
    std::map<std::string, Session, std::less<>> sessions;  // by page secret
    uint64_t next_event_id = 0, next_stream_id = 0;
    std::size_t live_streams = 0;

    Impl(const AppContext& c, UiServerParams p) : ctx(c), params(std::move(p)) {}

    // ---- page secrets -------------------------------------------------------
    // The nonce's keyed hash as 32 hex digits.
    std::array<char, 33> page_mac(std::string_view nonce) const {
        unsigned char mac[16];
        crypto_generichash(mac, sizeof mac, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                           reinterpret_cast<const unsigned char*>(page_key.data()), page_key.size());
        std::array<char, 33> hex;
        sodium_bin2hex(hex.data(), hex.size(), mac, sizeof mac);
        return hex;
    }
    std::string new_page_secret() const {
        std::string nonce = random_hex(16);
        return nonce + page_mac(nonce).data();
    }
    // The page secret of the request's page header when it is one this
    // launch gave out, else empty.
    std::string_view page_of(const std::string* v) const {
        if (!v || v->size() != 64) return {};
        std::string_view s = *v;
        return same_secret(s.substr(32), std::string_view(page_mac(s.substr(0, 32)).data(), 32)) ? s : std::string_view{};
    }

    // ---- answers ------------------------------------------------------------
    // The fields every answer ends with.
    static Response finish(Response r) {
        if (http::find_field(r.fields, "Referrer-Policy")) return r;  // a json_response has them
        r.add("X-Content-Type-Options", "nosniff");
        r.add("Referrer-Policy", "no-referrer");
        if (!http::find_field(r.fields, "Cache-Control")) r.add("Cache-Control", "no-cache");
        return r;
    }
    static void send(HttpReply& reply, Response r) { reply.send(finish(std::move(r))); }

    // A refused visitor's connection ends with the answer: kept alive, a
    // peer without any credential could hold a place of the connection cap
    // for as long as it liked.
    static Response forbidden() {
        Response r = http::make_response(403, "text/html; charset=utf-8", std::string(msg::kLinkUsedPage));
        r.add("Content-Security-Policy", std::string(msg::kLinkUsedPolicy));
        r.add("Cache-Control", "no-store");
        r.add("Connection", "close");
        return finish(std::move(r));
    }
    static void forbid(HttpReply& reply) { reply.send(forbidden()); }

    bool cookie_ok(const std::string* header) const {
        if (!header) return false;
        auto v = cookie_value(*header, kCookieName);
        return v && same_secret(*v, cookie);
    }

    // GET <prefix>/?token=: the one exchange of the launch token for the cookie.
    void exchange(const Request& req, const std::string* cookie_field, HttpReply& reply) {
        auto given = http::query_param(req.target, "token");
        bool fresh = false;
        if (given) {
            std::lock_guard lock(token_mu);
            fresh = same_secret(*given, token) && !std::exchange(token_used, true);
        }
        if (!fresh && !cookie_ok(cookie_field)) return forbid(reply);
        Response r;
        r.status = 303;
        if (fresh)
            r.add("Set-Cookie", fmt::format("{}={}; Path={}; HttpOnly; SameSite=Strict", kCookieName, cookie, prefix));
        r.add("Location", prefix + "/index.html");
        r.add("Content-Length", "0");
        send(reply, std::move(r));
    }

    // ---- the page and its assets --------------------------------------------
    // The page with its secret and the bridge loaded before everything else,
    // and its own relative references pointed into the prefix. The bridge is
    // deferred: it still runs before the page's module scripts (deferred
    // scripts and modules run in document order once the page is parsed),
    // but the parser no longer waits for it, and the engine then keeps what
    // it fetched ahead for the page's script and style sheet instead of
    // asking for them a second time.
    std::string prepare_page(std::string page) const {
        for (std::string_view attr : {"src=\"./", "href=\"./"})
            for (size_t at = 0; (at = page.find(attr, at)) != std::string::npos;) {
                page.replace(at + attr.size() - 2, 1, prefix);
                at += attr.size() + prefix.size();
            }
        std::string tags = fmt::format("<meta name=\"{}\" content=\"{}\"><script defer src=\"{}{}\"></script>", kPageMeta,
                                       new_page_secret(), prefix, kBridgePath);
        const std::string lower = vx::ascii_lower(page);
        size_t head = lower.find("<head");
        size_t at = head == std::string::npos ? std::string::npos : lower.find('>', head);
        if (at == std::string::npos) return tags + page;
        page.insert(at + 1, tags);
        return page;
    }

    void serve_asset(std::string_view path, const Request& req, HttpReply& reply) {
        const EmbeddedAsset* asset = ctx.assets.resolve(path);
        if (!asset) return send(reply, http::make_response(404, "", ""));
        bool page = asset->path == "/index.html" || asset->mime.starts_with("text/html");
        if (page) {
            auto bytes = brotli_decompress(asset->brotli);
            Response r = http::make_response(200, "text/html; charset=utf-8", prepare_page(std::move(*bytes)));
            r.add("Content-Security-Policy", ctx.csp);
            r.add("Cache-Control", "no-store");  // each load carries a fresh page secret
            return send(reply, std::move(r));
        }
        Response r;
        if (accepts_brotli(req)) {
            r = http::make_response(200, asset->mime, std::string(asset->brotli));
            r.add("Content-Encoding", "br");
        } else {
            r = http::make_response(200, asset->mime, *brotli_decompress(asset->brotli));
        }
        r.add("Vary", "Accept-Encoding");
        // Built files carry their content's hash in their names: a page loaded
        // again in this launch takes them (and their compiled code) from the cache.
        if (asset->path.starts_with("/assets/")) r.add("Cache-Control", "private, max-age=31536000, immutable");
        send(reply, std::move(r));
    }

    // GET <prefix>/asset/<path>: a local regular file, with Range.
    void serve_media(std::string_view encoded, const Request& req, HttpReply& reply) {
        auto path = http::percent_decode(encoded);
        auto file = path && path->starts_with('/') ? http::File::open(*path) : std::unexpected(ENOENT);
        if (!file) return send(reply, http::make_response(404, "", ""));
        Response r;
        r.add("Accept-Ranges", "bytes");
        // A page opened from here could run scripts; give it an origin of its own.
        r.add("Content-Security-Policy", "sandbox allow-scripts");
        auto ranges = http::parse_range(req.field("Range"), (*file)->size());
        http::set_file_body(r, (*file)->size(), *file, mime_for_path(*path), ranges);
        send(reply, std::move(r));
    }

    // ---- events -----------------------------------------------------------
    // Delivers to the session's live stream, or holds the record for the next one.
    void deliver_locked(Session& s, std::string record) {
        if (s.stream && s.stream->write(record)) return;
        s.queue.push_back(std::move(record));
        while (s.queue.size() > params.max_queued_events) s.queue.pop_front();
    }

    void on_hub_event(const Event& e) {
        std::lock_guard lock(mu);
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
                deliver_locked(s, "data: " + vx::json::write(m) + "\n\n");
            }
    }

    // Drops sessions that have had no stream for a while. Caller holds mu.
    void expire_sessions() {
        auto now = Clock::now();
        std::erase_if(sessions, [&](const auto& kv) {
            return !kv.second.stream && now - kv.second.detached_at > params.session_idle;
        });
    }

    Session& session_locked(std::string_view page) {
        expire_sessions();
        auto it = sessions.find(page);
        if (it == sessions.end()) it = sessions.emplace(std::string(page), Session{}).first;
        return it->second;
    }

    void stream(std::string_view page, HttpReply& reply) {
        std::lock_guard lock(mu);
        if (stopping || live_streams >= params.max_streams)
            return send(reply, json_response(503, error_body(std::string(msg::kTooManyStreams))));
        Session& s = session_locked(page);
        uint64_t id = ++next_stream_id;
        Response head;
        head.add("Content-Type", "text/event-stream");
        head.add("Cache-Control", "no-store");
        head.add("X-Accel-Buffering", "no");
        head.append(": open\n\n");
        while (!s.queue.empty()) {
            head.append(std::move(s.queue.front()));
            s.queue.pop_front();
        }
        ++live_streams;
        auto stream = reply.stream(finish(std::move(head)), [this, page = std::string(page), id] { stream_closed(page, id); });
        if (s.stream) s.stream->close();  // a newer stream of the page replaces the older
        s.stream = std::move(stream);
        s.stream_id = id;
    }

    void stream_closed(const std::string& page, uint64_t id) {
        std::lock_guard lock(mu);
        --live_streams;
        auto it = sessions.find(page);
        if (it != sessions.end() && it->second.stream_id == id) {
            it->second.stream.reset();
            it->second.detached_at = Clock::now();
        }
    }

    // The event and handler arguments of listen (and of a restored listener).
    static std::expected<std::pair<std::string, uint64_t>, std::string> listener_args(const Json& args,
                                                                                     std::string_view command) {
        auto event = args.find("event");
        if (event == args.end() || !event->is_string())
            return std::unexpected(fmt::format(msg::kBadArgument, "event", command, "expected a string"));
        const auto& name = event->get_ref<const std::string&>();
        if (!is_valid_event_name(name)) return std::unexpected(std::string(msg::kBadEventName));
        auto handler = args.find("handler");
        if (handler == args.end() || !handler->is_number_unsigned())
            return std::unexpected(
                fmt::format(msg::kBadArgument, "handler", command, "expected a callback id"));
        return std::pair{name, handler->get<uint64_t>()};
    }

    std::expected<Json, std::string> listen(std::string_view page, const Json& args) {
        if (page.empty()) return std::unexpected(std::string(msg::kNoPageSession));
        auto l = listener_args(args, "plugin:event|listen");
        if (!l) return std::unexpected(l.error());
        std::lock_guard lock(mu);
        Session& s = session_locked(page);
        if (s.subs.size() >= params.max_listeners) return std::unexpected(std::string(msg::kTooManyListeners));
        uint64_t id = ++next_event_id;
        s.subs.push_back({id, l->first, l->second, false});
        return Json(id);
    }

    std::expected<Json, std::string> unlisten(std::string_view page, const Json& args) {
        auto event = args.find("event");
        auto event_id = args.find("eventId");
        if (event == args.end() || !event->is_string())
            return std::unexpected(
                fmt::format(msg::kBadArgument, "event", "plugin:event|unlisten", "expected a string"));
        if (!is_valid_event_name(event->get_ref<const std::string&>()))
            return std::unexpected(std::string(msg::kBadEventName));
        if (event_id == args.end() || !event_id->is_number_unsigned())
            return std::unexpected(
                fmt::format(msg::kBadArgument, "eventId", "plugin:event|unlisten", "expected a number"));
        std::lock_guard lock(mu);
        if (auto it = sessions.find(page); it != sessions.end()) {
            uint64_t id = event_id->get<uint64_t>();
            std::erase_if(it->second.subs, [&](const Subscription& s) {
                return !s.channel && s.event_id == id && s.event == event->get_ref<const std::string&>();
            });
        }
        return Json(nullptr);
    }

    // Caller holds mu.
    void add_channels_locked(Session& s, const std::vector<uint64_t>& ids) {
        for (uint64_t id : ids) {
            bool known = std::any_of(s.subs.begin(), s.subs.end(),
                                     [&](const Subscription& sub) { return sub.channel && sub.handler == id; });
            if (!known && s.subs.size() < params.max_listeners)
                s.subs.push_back({0, "__CHANNEL__:" + std::to_string(id), id, true});
        }
    }

    void subscribe_channels(std::string_view page, const Json& args) {
        std::vector<uint64_t> ids;
        collect_channels(args, ids);
        if (ids.empty() || page.empty()) return;
        std::lock_guard lock(mu);
        add_channels_locked(session_locked(page), ids);
    }

    void drop_channel(std::string_view page, uint64_t id) {
        std::lock_guard lock(mu);
        if (auto it = sessions.find(page); it != sessions.end())
            std::erase_if(it->second.subs, [&](const Subscription& s) { return s.channel && s.handler == id; });
    }

    // POST <prefix>/__vexlume__/subscriptions: the bridge, on every new stream,
    // restores what a session dropped in the meantime lost ({"listeners":
    // [{event, handler, eventId}], "channels": [id]}); present ones stay as they are.
    void restore(std::string_view page, const Json& body) {
        std::lock_guard lock(mu);
        Session& s = session_locked(page);
        if (auto ls = body.find("listeners"); ls != body.end() && ls->is_array())
            for (const Json& item : *ls) {
                auto l = item.is_object() ? listener_args(item, "subscriptions") : std::unexpected(std::string());
                auto id = item.is_object() ? item.find("eventId") : item.end();
                if (!l || id == item.end() || !id->is_number_unsigned()) continue;
                uint64_t event_id = id->get<uint64_t>();
                if (event_id == 0 || event_id > next_event_id) continue;  // never given out
                bool known = std::any_of(s.subs.begin(), s.subs.end(),
                                         [&](const Subscription& sub) { return !sub.channel && sub.event_id == event_id; });
                if (!known && s.subs.size() < params.max_listeners)
                    s.subs.push_back({event_id, l->first, l->second, false});
            }
        if (auto cs = body.find("channels"); cs != body.end() && cs->is_array()) {
            std::vector<uint64_t> ids;
            for (const Json& c : *cs)
                if (c.is_number_unsigned()) ids.push_back(c.get<uint64_t>());
            add_channels_locked(s, ids);
        }
    }

    // ---- commands ---------------------------------------------------------
    std::expected<Json, std::string> shell_command(const std::string& name, const Json& args,
                                                   std::string_view page) {
        if (!acl_allows(name, kMainWindowLabel)) return std::unexpected(acl_refusal(name));
        if (name == "plugin:event|listen") return listen(page, args);
        if (name == "plugin:event|unlisten") return unlisten(page, args);
        if (name == "plugin:app|version") return Json(ctx.version);
        if (name == "plugin:app|name") return Json(ctx.product_name);
        if (name == "plugin:app|identifier") return Json(ctx.identifier);
        if (name == "plugin:shell|open") {
            auto path = args.find("path");
            if (path == args.end() || !path->is_string())
                return std::unexpected(
                    fmt::format(msg::kBadArgument, "path", name, "expected a string"));
            const auto& target = path->get_ref<const std::string&>();
            if (!is_openable_link(target)) return std::unexpected(fmt::format(msg::kOpenRefused, target));
            if (!params.open) return std::unexpected(fmt::format(msg::kNotSupported, name));
            if (auto ok = params.open(target); !ok)
                return std::unexpected(fmt::format(msg::kOpenFailed, target, ok.error()));
            return Json(nullptr);
        }
        if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
            if (!params.in_window || !params.dialogs) return std::unexpected(std::string(msg::kDialogInPage));
            Json options = args.contains("options") ? args["options"] : Json::object();
            if (!options.is_object()) options = Json::object();
            return params.dialogs(name == "plugin:dialog|open" ? "open" : "save", options);
        }
        return std::unexpected(fmt::format(msg::kNotSupported, name));
    }

    static void answer(HttpReply& reply, const CommandReply& r) {
        send(reply, r ? json_response(200, vx::json::write(*r)) : json_response(400, error_body(r.error())));
    }

    void invoke_route(std::string_view encoded, std::string_view page, const Request& req, HttpReply reply) {
        std::string name(encoded);
        if (encoded.find('%') != std::string_view::npos)
            if (auto decoded = http::percent_decode(encoded)) name = std::move(*decoded);
        auto args = req.body.empty() ? std::expected<Json, vx::json::ParseError>(Json::object())
                                     : vx::json::parse(req.body);
        if (!args)
            return answer(reply, std::unexpected(fmt::format(msg::kArgsNotObject, args.error().text())));
        if (!args->is_object())
            return answer(reply, std::unexpected(fmt::format(msg::kArgsNotObject, "not an object")));
        if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
            // A native dialog waits on the user: not on an HTTP thread.
            (void)vx::spawn("ui-dialog", [this, name, page = std::string(page), a = std::move(*args),
                                          reply = std::move(reply)]() mutable {
                answer(reply, shell_command(name, a, page));
            });
            return;
        }
        if (name.starts_with("plugin:")) return answer(reply, shell_command(name, *args, page));
        subscribe_channels(page, *args);
        auto shared = std::make_shared<HttpReply>(std::move(reply));
        try {
            params.invoke(name, std::move(*args), [shared](CommandReply r) { answer(*shared, r); });
        } catch (const std::exception& e) {
            answer(*shared, std::unexpected(std::string(e.what())));
        }
    }

    void ready_route(const Request& req, HttpReply& reply) {
        std::string title;
        if (auto body = vx::json::parse(req.body); body && body->is_object() && body->contains("title") &&
                                                    (*body)["title"].is_string())
            title = (*body)["title"].get<std::string>();
        VX_INFO("vexlume", msg::kPageReady, title);
        if (params.on_page_ready) params.on_page_ready(title);
        send(reply, http::make_response(204, "", ""));
    }

    // ---- routing ------------------------------------------------------------
    // What the access checks read of a request: the four fields (the first
    // of each name) and the path behind the prefix, if it names the prefix.
    struct Head {
        const std::string *host = nullptr, *origin = nullptr, *cookie = nullptr, *page = nullptr;
        std::optional<std::string_view> rest;
        bool get = false;
    };
    Head head_of(const Request& req) const {
        Head h;
        for (const auto& f : req.fields) {
            const std::string** slot = f.name.size() == 4 && vx::iequals_ascii(f.name, "Host")     ? &h.host
                                       : f.name.size() == 6 && vx::iequals_ascii(f.name, "Origin") ? &h.origin
                                       : f.name.size() == 6 && vx::iequals_ascii(f.name, "Cookie") ? &h.cookie
                                       : vx::iequals_ascii(f.name, kPageHeader)                    ? &h.page
                                                                                                    : nullptr;
            if (slot && !*slot) *slot = &f.value;
        }
        std::string_view path = req.path();
        if (path.size() >= prefix.size() && same_secret(path.substr(0, prefix.size()), prefix) &&
            (path.size() == prefix.size() || path[prefix.size()] == '/'))
            h.rest = path.size() == prefix.size() ? std::string_view("/") : path.substr(prefix.size());
        h.get = req.method == "GET" || req.method == "HEAD";
        return h;
    }

    // Decided on the head, before any of the body is read: the answer to a
    // request without the Host, Origin and prefix of this launch, without the
    // cookie (or for the exchange a launch token still unused), or without a
    // page secret where one is needed; none to serve it.
    std::optional<Response> refusal(const Request& req) const {
        const Head h = head_of(req);
        if (!h.host || *h.host != host || (h.origin && *h.origin != origin) || !h.rest) return forbidden();
        if (h.get)
            if (auto given = http::query_param(req.target, "token")) {
                std::lock_guard lock(token_mu);
                const bool unused = same_secret(*given, token) && !token_used;
                return unused || cookie_ok(h.cookie) ? std::nullopt : std::optional(forbidden());
            }
        if (!cookie_ok(h.cookie)) return forbidden();
        const bool bridge_script = h.get && *h.rest == kBridgePath;  // loaded by the page's own tag
        if (!bridge_script && (h.rest->starts_with("/invoke/") || h.rest->starts_with("/__vexlume__/")) &&
            page_of(h.page).empty()) {
            Response r = json_response(403, error_body(std::string(msg::kNoPageSecret)));
            r.add("Connection", "close");
            return r;
        }
        return std::nullopt;
    }

    // A request refusal() let through, to its route.
    void handle(Request req, HttpReply reply) {
        const Head h = head_of(req);
        if (!h.rest) return forbid(reply);
        const std::string_view rest = *h.rest;
        const bool get = h.get;
        if (get && http::query_param(req.target, "token")) return exchange(req, h.cookie, reply);

        if (get && rest == kBridgePath) {
            Response r = http::make_response(200, "text/javascript; charset=utf-8", bridge);
            return send(reply, std::move(r));
        }
        if (get && rest.starts_with("/asset/")) return serve_media(rest.substr(7), req, reply);
        if (rest.starts_with("/invoke/") || rest.starts_with("/__vexlume__/")) {
            std::string_view page = page_of(h.page);
            if (req.method == "POST" && rest.starts_with("/invoke/"))
                return invoke_route(rest.substr(8), page, req, std::move(reply));
            if (req.method == "GET" && rest == kEventsPath) return stream(page, reply);
            if (req.method == "POST" && rest == "/__vexlume__/ready") return ready_route(req, reply);
            if (req.method == "POST" && rest == "/__vexlume__/subscriptions") {
                if (auto body = vx::json::parse(req.body); body && body->is_object()) restore(page, *body);
                return send(reply, http::make_response(204, "", ""));
            }
            constexpr std::string_view channels = "/__vexlume__/channels/";
            std::string_view id = rest.substr(std::min(rest.size(), channels.size()));
            if (req.method == "DELETE" && rest.starts_with(channels) && !id.empty() && id.size() <= 19 &&
                id.find_first_not_of("0123456789") == std::string_view::npos) {
                drop_channel(page, std::stoull(std::string(id)));
                return send(reply, http::make_response(204, "", ""));
            }
            return send(reply, http::make_response(404, "", ""));
        }
        if (get) return serve_asset(rest, req, reply);
        send(reply, http::make_response(404, "", ""));
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            if (stopping) return;
            stopping = true;
        }
        if (hub_listener) hub->unlisten(hub_listener);
        if (http) http->stop();
    }
};

std::expected<std::unique_ptr<UiServer>, std::string> UiServer::start(const AppContext& context,
                                                                     UiServerParams params) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium failed to initialise"));
    auto impl = std::make_unique<Impl>(context, std::move(params));
    Impl& s = *impl;
    if (!s.params.invoke)
        s.params.invoke = [](std::string_view c, Json a, std::move_only_function<void(CommandReply)> done) {
            // A name that is no command is answered here, so the dispatcher
            // takes the answer itself, with no shared wrapper around it.
            if (!vx::app::find_command(c))
                return done(std::unexpected(fmt::format(vx::app::msg::kCommandNotFound, c)));
            (void)vx::app::dispatch(c, Payload{std::move(a), std::nullopt}, std::move(done));
        };
    s.hub = s.params.hub ? s.params.hub : &vx::app::events();
    s.bridge = bridge_script(s.params.in_window, s.prefix);
    http::Params hp;
    hp.port = static_cast<std::uint16_t>(s.params.port);
    hp.threads = s.params.threads;
    hp.thread_name = "vx-ui-http";
    hp.check_head = [&s](const Request& head) { return s.refusal(head); };
    auto server = http::Server::start(hp, [&s](Request req, HttpReply reply) { s.handle(std::move(req), std::move(reply)); });
    if (!server) {
        VX_ERROR("vexlume", "{}: {}", msg::kServerBindFailed, server.error());
        return std::unexpected(std::string(msg::kServerBindFailed));
    }
    s.http = std::move(*server);
    s.port = s.http->port();
    s.host = "127.0.0.1:" + std::to_string(s.port);
    s.origin = "http://" + s.host;
    s.hub_listener = s.hub->listen([&s](const Event& e) { s.on_hub_event(e); });
    VX_INFO("vexlume", msg::kServerListening, s.port);
    return std::unique_ptr<UiServer>(new UiServer(std::move(impl)));
}

UiServer::UiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UiServer::~UiServer() { stop(); }
int UiServer::port() const { return impl_->port; }
std::string UiServer::origin() const { return impl_->origin; }
std::string UiServer::prefix() const { return impl_->prefix; }
std::string UiServer::start_url() const {
    std::lock_guard lock(impl_->token_mu);
    return impl_->origin + impl_->prefix + "/?token=" + impl_->token;
}
std::string UiServer::fresh_start_url() {
    {
        std::lock_guard lock(impl_->token_mu);
        impl_->token = random_hex(32);
        impl_->token_used = false;
    }
    return start_url();
}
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
