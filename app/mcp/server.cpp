// The MCP server (vx/mcp/server.h) on the program's HTTP layer: the layer
// accepts, applies the source allow list and the connection cap, reads each
// raw head and has it checked here (origin, host, token) before it is a
// request in progress; the request threads parse it by this server's rules
// and run the route table, reading any body under one deadline.
#include "vx/mcp/server.h"

#include "vx/channel.h"
#include "vx/deadline.h"
#include "vx/http/server.h"
#include "vx/json.h"
#include "vx/log.h"
#include "vx/mcp/files.h"
#include "vx/mcp/http_util.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/paths.h"
#include "vx/shell/version.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vx::mcp {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using vx::http::Response;

}  // namespace

std::optional<std::filesystem::path> made_from(MediaTaskTable& table, const std::filesystem::path& file) {
    std::lock_guard lock(table.mu);
    const auto it = table.made_from.find(file);
    if (it == table.made_from.end()) return std::nullopt;
    return it->second;
}

std::string_view http_reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 503: return "Service Unavailable";
        default: return "Internal Server Error";
    }
}

Response http_answer(int status, const Headers& headers, std::string_view body, bool head_only) {
    Response r;
    r.status = static_cast<unsigned>(status);
    r.reason = std::string(http_reason_phrase(status));
    for (const auto& [name, value] : headers) r.add(name, value);
    r.add("Mcp-Session-Id", "vexlume-local");
    r.add("Connection", "close");
    if (!head_only && !body.empty()) r.append(std::string(body));
    return r;
}

Response json_answer(int status, std::string_view body, bool head_only) {
    return http_answer(status, {{"Content-Type", "application/json; charset=utf-8"}}, body, head_only);
}

RequestHead parse_request_head(std::string_view text) {
    RequestHead r;
    bool first = true;
    while (!text.empty() || first) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            first = false;
            std::vector<std::string_view> tokens;
            std::size_t i = 0;
            while (i < line.size() && tokens.size() < 2) {
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
                std::size_t j = i;
                while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
                if (j > i) tokens.push_back(line.substr(i, j - i));
                i = j;
            }
            if (!tokens.empty()) r.method = tokens[0];
            if (tokens.size() > 1) r.target = tokens[1];
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = ascii_lower(paths::trim_white_space(line.substr(0, colon)));
        std::string value(paths::trim_white_space(line.substr(colon + 1)));
        if (name == "content-length") r.content_length = vx::http::parse_unsigned(value).value_or(0);
        else if (name == "authorization") r.authorization = std::move(value);
        else if (name == "if-none-match") r.if_none_match = std::move(value);
        else if (name == "range") r.range = std::move(value);
        else if (name == "origin") r.origin = std::move(value);
        else if (name == "host") {
            r.host_repeated = r.host.has_value();
            r.host = std::move(value);
        }
    }
    r.path = r.target.substr(0, r.target.find('?'));
    return r;
}

// A request costs a thread only once its whole head is in and has passed the
// access checks: until then (and after a refusal, and while a finished
// connection lingers) it is the layer's. At the connection limit the layer
// closes a waiting connection of the peer that holds the most for the
// newcomer.
struct McpServer::Impl {
    struct Job {
        vx::http::Request request;
        vx::http::Reply reply;
    };

    std::shared_ptr<Listener> listener;
    McpState state;
    ServerParams params;
    ToolCallLog log;  // the audit of this run's tool calls
    bool loopback = false;
    Channel<std::shared_ptr<Job>> queue;
    std::vector<std::jthread> workers;
    std::unique_ptr<vx::http::Server> http;

    Impl(std::shared_ptr<Listener> l, McpState s, ServerParams p)
        : listener(std::move(l)), state(std::move(s)), params(p), queue(p.queue) {
        loopback = is_loopback_host(state.host);
    }

    // The rest of a body of `length` bytes, under one deadline from the
    // first read (an upload's after its wait for a writer): body_time and the
    // length at min_body_rate.
    struct BodyIo final : RouteIo {
        using Clock = std::chrono::steady_clock;
        vx::http::Reply& reply;
        std::chrono::milliseconds time;
        Clock::time_point until{};  // set by the first read
        BodyIo(vx::http::Reply& r, std::uint64_t length, const ServerParams& p)
            : reply(r), time(vx::http::body_time(length, p.body_time, p.min_body_rate)) {}
        Read read(std::string& into, std::size_t max, std::string& error) override {
            if (until == Clock::time_point{}) until = Clock::now() + time;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            int e = ETIMEDOUT;
            if (left.count() > 0) {
                switch (reply.read_some(into, max, left, e)) {
                    case vx::http::Reply::Read::ok: return Read::Ok;
                    case vx::http::Reply::Read::closed: return Read::Closed;
                    case vx::http::Reply::Read::failed: break;
                }
            }
            if (e == 0 || e == ETIMEDOUT) return Read::TimedOut;
            error = std::strerror(e);
            return Read::Failed;
        }
        std::chrono::milliseconds body_time() const override { return time; }
    };

    // ---- one request, on a thread, its head already in ----

    // On a layer thread, once a head is whole: the answer to a head with two
    // Host fields, a foreign origin or host, or without the token; none to
    // hand it over.
    std::optional<Response> refusal(const vx::http::Request& raw) const {
        const RequestHead head = parse_request_head(utf8::lossy(raw.head));
        const bool head_only = head.method == "HEAD";
        if (head.host_repeated)  // which of two hosts is meant cannot be told
            return json_answer(400, msg::kBadRequest, head_only);
        if (!origin_allowed(head.origin, state.origins) || !host_allowed(head.host, loopback, state.port))
            return json_answer(403, msg::kForbidden, head_only);
        if (!request_authorized(head.authorization, head.target, state.token))
            return json_answer(401, msg::kUnauthorized, head_only);
        return std::nullopt;
    }

    // A head refusal() let through.
    void serve(Job& job) {
        const std::string peer = normalize_peer(job.request.peer);
        const bool remote = is_remote_peer(peer);
        RequestHead head = parse_request_head(utf8::lossy(job.request.head));
        head.body_prefix = std::move(job.request.body);
        const bool head_only = head.method == "HEAD";
        if (auto answer = route(job.reply, head, head_only, remote, peer)) job.reply.send(std::move(*answer));
        else job.reply.drop();
    }

    Response download(const RequestHead& h, bool head_only, bool remote, const std::string& peer) {
        return remote ? serve_remote_download(state, h, head_only, peer) : serve_download(h, head_only);
    }

    // The answer, or none when the connection failed before it.
    std::optional<Response> route(vx::http::Reply& reply, const RequestHead& h, bool head_only, bool remote,
                                  const std::string& peer) {
        const bool get = h.method == "GET" || head_only;
        const std::string_view path = h.path;
        if (path == "/files" || path.starts_with("/files/")) {
            if (h.method == "POST") {
                BodyIo io{reply, h.content_length, params};
                return handle_file_upload(io, state, h);
            }
            if (get) return download(h, head_only, remote, peer);
            return json_answer(405, msg::kUseGetPost, head_only);
        }
        for (std::string_view prefix : {"/artifacts/", "/output/", "/media/"})
            if (path.starts_with(prefix)) return get ? download(h, head_only, remote, peer) : json_answer(405, msg::kUseGet, head_only);
        if (h.target.starts_with("/health")) {
            vx::Json body = {{"app", "vexlume"}, {"pid", static_cast<std::int64_t>(::getpid())},
                             {"version", std::string(app::kVersion)}};
            return json_answer(200, vx::json::write(body), head_only);
        }
        if (h.target.starts_with("/mcp"))
            return h.method == "POST" ? jsonrpc(reply, h, remote, peer) : json_answer(405, msg::kUsePost, head_only);
        return json_answer(404, msg::kNotFound, head_only);
    }

    std::optional<Response> jsonrpc(vx::http::Reply& reply, const RequestHead& h, bool remote, const std::string& peer) {
        if (h.content_length > kMaxMcpBodyBytes) return json_answer(413, msg::kBodyTooLarge);
        std::string body = h.body_prefix;
        BodyIo io{reply, h.content_length, params};
        while (body.size() < h.content_length) {
            std::string error;
            const auto read = io.read(body, 8192, error);
            if (read == RouteIo::Read::Failed || read == RouteIo::Read::TimedOut) return std::nullopt;
            if (read == RouteIo::Read::Closed) break;
        }
        const auto answer =
            answer_jsonrpc(body, RpcContext{remote, log, state.tools_call, state.remote_reach, &state, peer});
        return json_answer(answer ? 200 : 202, answer ? *answer : std::string_view());
    }

    void work(std::stop_token stop) {
        for (;;) {
            auto job = queue.recv(no_deadline, stop);
            if (!job) return;
            serve(**job);
        }
    }

    // On a layer thread: to a request thread, or "busy" when the queue is full.
    void hand_over(vx::http::Request request, vx::http::Reply reply) {
        auto job = std::make_shared<Job>(Job{std::move(request), std::move(reply)});
        if (!queue.try_send(job)) job->reply.send(json_answer(503, msg::kBusy));
    }

    std::optional<Response> admit(const std::string& address) {
        const std::string peer = normalize_peer(address);
        if (client_allowed(peer, state.allow)) return std::nullopt;
        VX_WARN(msg::kLog, msg::kRefused, peer);
        return json_answer(403, msg::kForbidden);
    }
};

std::unique_ptr<McpServer> McpServer::start(std::shared_ptr<Listener> listener, McpState state, ServerParams params) {
    auto impl = std::make_unique<Impl>(std::move(listener), std::move(state), params);
    Impl* raw = impl.get();
    vx::http::Params p;
    p.listen_fd = raw->listener->fd();
    p.threads = 2;
    p.thread_name = "mcp-http";
    p.max_connections = params.max_connections;
    p.raw_heads = true;
    p.max_head_bytes = kMaxHeadBytes;
    p.head_timeout = params.head_time;
    p.write_timeout = params.write_time;
    p.linger = params.linger;
    p.admit = [raw](const std::string& peer) { return raw->admit(peer); };
    p.check_head = [raw](const vx::http::Request& head) { return raw->refusal(head); };
    p.busy = json_answer(503, msg::kBusy);
    auto http = vx::http::Server::start(std::move(p), [raw](vx::http::Request request, vx::http::Reply reply) {
        raw->hand_over(std::move(request), std::move(reply));
    });
    if (!http) {
        VX_ERROR(msg::kLog, msg::kListenFailed, http.error());
        return nullptr;
    }
    note_bound_endpoint(raw->state.host, raw->state.port);
    for (std::size_t i = 0; i < params.threads; ++i)
        raw->workers.emplace_back([raw](std::stop_token stop) {
            ::pthread_setname_np(::pthread_self(), "mcp-conn");
            raw->work(stop);
        });
    raw->http = std::move(*http);
    return std::unique_ptr<McpServer>(new McpServer(std::move(impl)));
}

McpServer::McpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpServer::~McpServer() {
    impl_->http->stop();  // a request thread's read fails, its answer is dropped
    for (auto& w : impl_->workers) w.request_stop();
    impl_->queue.close();
    impl_->workers.clear();
    while (impl_->queue.try_recv()) {
    }
}

std::uint16_t McpServer::port() const { return impl_->listener->port(); }

std::size_t McpServer::open_connections() const { return impl_->http->open_connections(); }

}  // namespace vx::mcp
