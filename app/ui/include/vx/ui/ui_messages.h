// The texts of the UI server, the page bridge's shell commands and the window,
// in the order a call meets them. Tests that pin a text refer to these.
#pragma once

#include <string_view>

namespace vx::app::ui::msg {

// Requests that are not the program's own page: a spent or foreign link, or a
// path outside this launch's prefix, gets this page (403); a command or event
// stream without the page's secret gets the short text.
inline constexpr std::string_view kLinkUsedPage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>链接已失效 · 栖岚作坊</title></head>"
    "<body style=\"font:16px/1.6 sans-serif;max-width:36em;margin:4em auto;padding:0 1em\">"
    "<h1 style=\"font-size:1.4em\">这个链接已经用过或已失效</h1>"
    "<p>栖岚作坊的打开链接只能使用一次，且只在本次启动中有效。为保护你的文件，这里没有打开工作室。</p>"
    "<p>请回到栖岚作坊的窗口继续工作；以无窗口模式（--headless）运行时，再运行一次 vexlume --headless，打开它打印的新“UI:”地址（正在运行的程序不受影响）。</p>"
    "</body></html>";
inline constexpr std::string_view kLinkUsedPolicy = "default-src 'none'; style-src 'unsafe-inline'";
inline constexpr std::string_view kNoPageSecret = "请求没有来自栖岚作坊页面的凭据，已拒绝";
inline constexpr std::string_view kArgsNotObject = "Command arguments must be a JSON object: {}";

// The access table and the shell's own commands.
inline constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";
inline constexpr std::string_view kNotSupported = "Command {} is not supported on this platform";
inline constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
inline constexpr std::string_view kBadArgument = "Invalid argument `{}` of {}: {}";  // key, command, why
inline constexpr std::string_view kNoPageSession = "Event listeners need the page's event stream (no page session)";
inline constexpr std::string_view kTooManyStreams = "Too many open event streams";
inline constexpr std::string_view kTooManyListeners = "Too many event listeners on this page";
inline constexpr std::string_view kOpenRefused = "Not allowed to open {}: only web, mail and telephone links are opened";
inline constexpr std::string_view kOpenFailed = "Failed to open {}: {}";
inline constexpr std::string_view kDialogInPage = "File dialogs are shown by the page in this mode";

// Start-up and the window (log lines, target "vexlume").
inline constexpr std::string_view kServerListening = "[ui] serving the front end on http://127.0.0.1:{}";
inline constexpr std::string_view kServerBindFailed = "[ui] cannot bind the UI server on 127.0.0.1";
inline constexpr std::string_view kPageReady = "[ui] page ready: {}";
inline constexpr std::string_view kWindowMapped = "[ui] window mapped";
inline constexpr std::string_view kWindowFailed = "error while running Vexlume Studio";
inline constexpr std::string_view kHeadlessUrl = "UI: {}";

}  // namespace vx::app::ui::msg
