// The UI server: the loopback HTTP server (on the HTTP layer, vx/http) through
// which the page reaches the program. It serves the asset table (brotli when
// accepted) with the page bridge script, local media by path with Range,
// POST /invoke/<command>, and a server-sent event stream per page for the
// named events and the streaming channels ("__CHANNEL__:<id>") of the event hub.
// Only the program's own page may use it: every route lives under a random
// per-launch path prefix; a per-launch token is exchanged once for an HttpOnly
// SameSite=Strict cookie bound to that prefix; commands and the event stream
// also need the per-page secret that only the served page carries; Host and
// Origin are checked on every request; the page has a content security policy.
#pragma once

#include "vx/events/events.h"
#include "vx/ui/app_context.h"
#include "vx/json.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vx::app::ui {

using CommandReply = std::expected<Json, std::string>;
// Runs one of the program's commands and answers through `done` exactly once,
// at once or later from another thread (the HTTP threads never wait on it).
using Invoker =
    std::function<void(std::string_view command, Json args, std::move_only_function<void(CommandReply)> done)>;
// Opens a link target with the system's default handler.
using Opener = std::function<std::expected<void, std::string>(const std::string& target)>;
// Shows a file dialog ("open" or "save") for the dialog options object and
// answers null (cancelled), a path, or a list of paths.
using DialogRunner = std::function<std::expected<Json, std::string>(std::string_view kind, const Json& options)>;

struct UiServerParams {
    int port = 0;                 // 0: a free port of 127.0.0.1
    std::size_t max_streams = 8;  // live event streams; a closed one stops counting at once
    std::size_t threads = 4;      // the HTTP layer's threads
    std::chrono::milliseconds session_idle{60000};  // a page session without its stream is dropped after this
    std::size_t max_queued_events = 10000;          // per session; the oldest go first beyond it
    std::size_t max_listeners = 4096;               // per session
    // True in the window: the page's dialogs come from `dialogs`; false in a
    // browser, where the bridge prompts for the path inside the page.
    bool in_window = false;
    Invoker invoke;          // the program's own commands; default vx::app::dispatch
    Opener open;             // "plugin:shell|open"; empty: refused as unsupported
    DialogRunner dialogs;    // in_window only
    EventHub* hub = nullptr;  // default vx::app::events()
    // The page's bridge reported the page's first content painted (its title).
    std::function<void(const std::string& title)> on_page_ready;
};

class UiServer {
public:
    // Binds 127.0.0.1 and starts serving on a thread of its own. `context`
    // must outlive the server.
    static std::expected<std::unique_ptr<UiServer>, std::string> start(const AppContext& context,
                                                                      UiServerParams params = {});
    ~UiServer();
    UiServer(const UiServer&) = delete;
    UiServer& operator=(const UiServer&) = delete;

    int port() const;
    std::string origin() const;     // "http://127.0.0.1:<port>"
    std::string prefix() const;     // "/<32 hex digits>": the path every route lives under
    std::string start_url() const;  // origin + prefix + "/?token=<launch token>"
    // A new launch token, good for one exchange, in place of the last one
    // (spent or not); its start URL.
    std::string fresh_start_url();
    // Ends every stream and stops serving; idempotent.
    void stop();

    struct Impl;

private:
    explicit UiServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The link rule of "plugin:shell|open": web, mail and telephone targets only.
bool is_openable_link(std::string_view target);

// The page bridge script (`window.__VEXLUME__`) for routes under `prefix`;
// `in_window` picks native dialogs over the in-page path prompt.
std::string bridge_script(bool in_window, std::string_view prefix);

// Paths below the prefix: the bridge script that the page loads before its own
// scripts, and the page's event stream.
inline constexpr std::string_view kBridgePath = "/__vexlume__/bridge.js";
inline constexpr std::string_view kEventsPath = "/__vexlume__/events";
inline constexpr std::string_view kCookieName = "vx_ui";
// The per-page secret: in the served page as <meta name="vexlume-page">, sent
// back by the bridge in this header; it also names the page's session.
inline constexpr std::string_view kPageHeader = "X-Vexlume-Page";
inline constexpr std::string_view kPageMeta = "vexlume-page";

}  // namespace vx::app::ui
