// The libcurl client: one easy handle driven by a multi handle so that the
// loop wakes every `poll` to look at the cancel flag and the stall clock;
// the final response's headers are collected from the header callback.
// libcurl is opened on the first request (vx/shared_library.h): with its
// TLS stack it is the heaviest library the program uses, and most starts
// never send a request.
#include "vx/http_client/http_client.h"
#include "vx/ascii.h"
#include "vx/http_client/part_fetch_messages.h"
#include "vx/shared_library.h"

#define CURL_DISABLE_TYPECHECK  // the calls go through the table below
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace vx::http_client {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a view into the caller's buffer, so the result is good for as long as that buffer is.
// The back also loses CR and LF because libcurl hands over header lines with their line end: "
// text/plain\r\n" becomes "text/plain". Input of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The single list of libcurl functions in the table. A function has to be named here before code
// in this namespace can call it through curl() or api().
#define VX_CURL_FUNCTIONS(X)                                                                          \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo) \
    X(curl_easy_strerror) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)            \
    X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_info_read)       \
    X(curl_multi_strerror) X(curl_slist_append) X(curl_slist_free_all)
VX_LIBRARY_API(Curl, "libcurl.so.4", VX_CURL_FUNCTIONS);

// libcurl, loaded and set up once.
const std::expected<Curl, std::string>& curl() {
    // Initialising a function static happens once even when several threads arrive together, so
    // curl_global_init has run before a caller can create a handle. The lambda spells out its
    // reference return type because plain deduction would return a copy of the table.
    static const std::expected<Curl, std::string>& table = []() -> const std::expected<Curl, std::string>& {
        const auto& loaded = vx::library_api<Curl>();
        if (loaded) loaded->curl_global_init(CURL_GLOBAL_DEFAULT);
        return loaded;
    }();
    return table;
}

// The table, once perform has found it loaded.
const Curl& api() { return *curl(); }

// A failed transfer in the user's words: the cause and what to do, then
// libcurl's own text.
std::string failure_text(CURLcode code, std::string_view detail) {
    std::string_view lead;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: lead = msg::kNoHost; break;
        case CURLE_COULDNT_CONNECT: lead = msg::kNoConnection; break;
        case CURLE_OPERATION_TIMEDOUT: lead = msg::kTimedOut; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_USE_SSL_FAILED: lead = msg::kTlsFailed; break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: lead = msg::kConnectionLost; break;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: lead = msg::kBadAddress; break;
        default: lead = msg::kTransferFailed; break;
    }
    // The format is picked at run time, hence fmt::runtime, which gives up the compile-time check.
    // Each lead text therefore has to be a valid format for one string argument.
    return fmt::format(fmt::runtime(lead), trim(detail));
}

// The state of one perform call. It lives on that call's stack and reaches both callbacks as their
// user pointer. libcurl runs them inside curl_multi_perform on the same thread, so no field needs
// a lock.
struct Transfer {
    CURL* easy = nullptr;
    const Handlers* handlers = nullptr;
    Response response;
    // Set once the response head has gone to on_response. It also decides how a later failure is
    // classed: Kind::read after this point, Kind::request before it.
    bool reported = false;
    bool refused = false;  // a handler returned false
    bool follow = false;   // redirects are followed
    long head_status = 0;  // of the response whose head is arriving
    std::optional<std::string> unsafe_redirect;  // a Location of another scheme
    // The stall clock: both callbacks push it forward, and perform compares it with stall_limit.
    Clock::time_point last_data = Clock::now();

    // Completes the response with its status and final URL and offers it to on_response at most
    // once, from the first body chunk or, without a body, from the end of perform. Later calls
    // return true even after a refusal, so the lasting record of a refusal is the refused flag.
    bool report() {
        if (reported) return true;
        reported = true;
        api().curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
        char* url = nullptr;
        // The URL string belongs to the easy handle, so it is copied into the response, which
        // outlives the handle.
        if (api().curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.url = url;
        if (handlers->on_response && !handlers->on_response(response)) refused = true;
        return !refused;
    }
};

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included. Returning anything but n makes it abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_data = Clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a new response (redirect, 100 Continue)
        const size_t sp = line.find(' ');
        // Reset first, so a status line without a readable number leaves 0 and not the previous
        // status. In "HTTP/1.1 302 Found" the space is at index 8, parsing starts at 9 and stops
        // after 302.
        t->head_status = 0;
        if (sp != std::string_view::npos)
            std::from_chars(line.data() + sp + 1, line.data() + line.size(), t->head_status);
        return n;
    }
    const auto colon = line.find(':');
    // The blank line that ends the head lands here too, and counts as accepted.
    if (colon == std::string_view::npos) return n;
    std::string name(trim(line.substr(0, colon))), value(trim(line.substr(colon + 1)));
    // The client would follow it elsewhere (or read it as a relative path):
    // only http and https are followed.
    if (t->follow && t->head_status >= 300 && t->head_status < 400 && vx::iequals_ascii(name, "Location")) {
        const auto scheme = url_scheme(value);
        if (scheme && *scheme != "http" && *scheme != "https") {
            t->unsafe_redirect = value;
            // A short count makes libcurl fail with a general write error. perform looks at
            // unsafe_redirect before the result code, so the user sees the real cause.
            return 0;
        }
    }
    // Repeated headers are all kept, in order of arrival.
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

// Takes one chunk of body. The report comes first, so on_response has seen the head before on_body
// gets any data. The chunk is not null-terminated, and the view is valid during the call alone.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_data = Clock::now();
    // This value cannot be mistaken for a chunk length, so libcurl aborts. The refused flag is
    // what lets perform return Kind::stopped and not a transfer error.
    if (!t->report()) return CURL_WRITEFUNC_ERROR;
    if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, n))) {
        t->refused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// The three deleters may use api() without a check: a handle or list exists only after the library
// has loaded, and unique_ptr does not call a deleter on null.
struct EasyDeleter {
    void operator()(CURL* c) const { api().curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { api().curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { api().curl_slist_free_all(l); }
};

}  // namespace

// Names match without regard to case, and the first of several equal names wins. The view points
// into headers, so it must not outlive this Response or a change to that list.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (vx::iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

// The whole value has to be one decimal number that fits 64 bits. "1024" gives 1024; "12, 12",
// "-1" and an overflowing value give nullopt, the same as a missing header.
std::optional<uint64_t> Response::content_length() const {
    auto v = header("Content-Length");
    if (!v || v->empty()) return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return n;
}

// Blocks until the transfer ends, running the handlers on the calling thread. libcurl is given
// pointers into request, so the caller must leave it unchanged until the return.
std::expected<Response, Failure> perform(const Request& request, const Handlers& handlers, const Params& params) {
    const auto& loaded = curl();
    if (!loaded) return std::unexpected(Failure{Failure::Kind::request, loaded.error()});
    const Curl& c = *loaded;
    std::unique_ptr<CURL, EasyDeleter> easy(c.curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(c.curl_multi_init());
    if (!easy || !multi) return std::unexpected(Failure{Failure::Kind::request, "curl_easy_init failed"});

    Transfer t;
    t.easy = easy.get();
    t.handlers = &handlers;
    t.follow = params.follow_redirects;
    char error[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    c.curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    c.curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    c.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    c.curl_easy_setopt(e, CURLOPT_USERAGENT, params.user_agent.c_str());
    c.curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    c.curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c.curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, params.follow_redirects ? 1L : 0L);
    // libcurl reads a timeout of 0 as no limit, so a limit of zero or less is raised to 1 ms.
    if (params.total_limit)
        c.curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, params.total_limit->count())));
    c.curl_easy_setopt(e, CURLOPT_MAXREDIRS, params.max_redirects);
    // The L matters: curl_easy_setopt is variadic and reads a long here, and the compiler would
    // not convert an int.
    c.curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    c.curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    c.curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    c.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    c.curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (request.range) c.curl_easy_setopt(e, CURLOPT_RANGE, request.range->c_str());
    if (request.method == "POST") {
        c.curl_easy_setopt(e, CURLOPT_POST, 1L);
        // POSTFIELDS stores the pointer without copying the body. The explicit size below lets the
        // body contain zero bytes.
        c.curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        c.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // libcurl uses this list in place during the transfer, so it has to stay alive until the
    // handle is detached.
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& [k, v] : request.headers) {
        // The head of a non-empty list never changes; null means no memory.
        curl_slist* head = c.curl_slist_append(list.get(), fmt::format("{}: {}", k, v).c_str());
        if (!head) return std::unexpected(Failure{Failure::Kind::request, "out of memory"});
        if (!list) list.reset(head);
    }
    if (list) c.curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    c.curl_multi_add_handle(multi.get(), e);
    // Declared after the handles and the list, so it is destroyed first on every return below: the
    // easy handle leaves the multi handle before either is cleaned up and before the header list
    // is freed.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { api().curl_multi_remove_handle(m, e); }
    } detach{multi.get(), e};

    // At least 1 ms, since a zero wait would turn the loop into a busy spin.
    const int poll_ms = static_cast<int>(std::max<int64_t>(1, params.poll.count()));
    t.last_data = Clock::now();
    CURLcode code = CURLE_OK;
    // Each pass moves data, then tests for refusal, completion, cancel and stall in that order,
    // and only then waits. A transfer that finishes in the same pass as a cancel therefore counts
    // as finished.
    for (;;) {
        int running = 0;
        if (CURLMcode mc = c.curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
            return std::unexpected(Failure{Failure::Kind::request, c.curl_multi_strerror(mc)});
        if (t.refused) return std::unexpected(Failure{Failure::Kind::stopped, {}});
        if (running == 0) {
            int left = 0;
            // curl_multi_perform reports errors of the multi handle itself; the outcome of the
            // transfer arrives as a message in this queue.
            while (CURLMsg* m = c.curl_multi_info_read(multi.get(), &left))
                if (m->msg == CURLMSG_DONE) code = m->data.result;
            break;
        }
        if (handlers.cancelled && handlers.cancelled())
            return std::unexpected(Failure{Failure::Kind::cancelled, {}});
        // Time spent on name lookup and connecting counts as well, as no header has arrived yet.
        // With a limit of 30 s and a poll of 200 ms, a silent server is noticed about 30 to 30.2 s
        // after its last data.
        if (Clock::now() - t.last_data >= params.stall_limit)
            return std::unexpected(Failure{Failure::Kind::stalled, {}});
        // Returns early when a socket is ready, so poll_ms bounds the delay in seeing a cancel and
        // does not slow the data.
        c.curl_multi_poll(multi.get(), nullptr, 0, poll_ms, nullptr);
    }
    if (t.refused) return std::unexpected(Failure{Failure::Kind::stopped, {}});
    if (t.unsafe_redirect)
        return std::unexpected(Failure{Failure::Kind::request, fmt::format(msg::kUnsafeRedirect, *t.unsafe_redirect)});
    // CURLE_PARTIAL_FILE means the connection closed before the announced length arrived. It is
    // returned as a success, so a caller that needs the full body has to compare what it received
    // with content_length().
    if (code != CURLE_OK && code != CURLE_PARTIAL_FILE) {
        // The buffer was zeroed at the start, so an empty first byte means libcurl left no detail
        // and its general text for the code is used.
        std::string text = failure_text(code, error[0] ? std::string_view(error) : c.curl_easy_strerror(code));
        return std::unexpected(Failure{t.reported ? Failure::Kind::read : Failure::Kind::request, std::move(text)});
    }
    // An empty body never reached on_write, and an early close is the end.
    if (!t.report()) return std::unexpected(Failure{Failure::Kind::stopped, {}});
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(t.response);
}

std::optional<std::string> url_scheme(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The colon was found past index 0, so url[0] exists even though the argument may be empty.
    if (!alpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    return vx::ascii_lower(url.substr(0, colon));
}

// The views refer to string literals and stay valid for the whole run. An unlisted status gives an
// empty view, which status_text relies on.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// 404 gives "404 Not Found"; a status without a phrase, such as 299, gives the bare number with no
// trailing space.
std::string status_text(long status) {
    auto phrase = reason_phrase(status);
    return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

}  // namespace vx::http_client
