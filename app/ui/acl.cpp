// The access table's data and its checks. The table is fixed when the program
// is built; nothing adds a grant at run time, so lookups need no lock.
#include "vx/ui/acl.h"

#include "vx/ui/ui_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace vx::app::ui {

namespace {

// Decides whether a window may call a command, by a fixed list of command names and one grant for
// the main window. acl_allows joins the two: it looks the name up in a hash set built from the
// list, then compares the caller's origin flag with the grant and its window label with the
// grant's patterns through glob_match. acl_refusal words the answer for a refused command, and
// is_valid_event_name is a separate check on the characters of an event name. The tables are
// constant once built, so calls may come from several threads.
constexpr std::array<std::string_view, 95> kAllowed{
    // app (8)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|shell_version",
    // dialog (2)
    "plugin:dialog|open", "plugin:dialog|save",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // shell (1)
    "plugin:shell|open",
    // tray (12)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (28)
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
};

// Built on the first call, which C++ makes safe between threads. The set holds views, not copies;
// they stay valid because they point at string literals.
const std::unordered_set<std::string_view>& allowed_set() {
    static const std::unordered_set<std::string_view> set(kAllowed.begin(), kAllowed.end());
    return set;
}

}  // namespace

std::span<const std::string_view> allowed_commands() { return kAllowed; }

// The flag is what acl_allows compares with its local argument, and the list holds glob patterns.
// "main" has no wildcard, so it matches that label alone.
const Grant& main_window_grant() {
    static const Grant grant{true, {"main"}};
    return grant;
}

// Compares bytes, with case, and must use up the whole text. A '?' takes exactly one byte, so a
// character of several UTF-8 bytes needs several. It works without recursion: star remembers the
// last '*' and mark the place in the text where what follows it was last tried. With "a*c" and
// "abcbc" the first 'c' matches too early, the star grows past it, and the last 'c' completes the
// match.
bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p, ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star takes nothing at first: t stays where it is and the rest of the pattern is
            // tried from there.
            star = p++, mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one byte more and the pattern restarts just after
            // it. Going back to an earlier star is not needed, since the last one can take up
            // whatever that would have.
            p = star + 1, t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left over match nothing, but any other leftover means the text was too short: "main?"
    // does not match "main".
    return p == pattern.size();
}

// All three conditions must hold: a listed command, the granted origin and a matching window. So
// ("plugin:app|name", "main", true) passes, while the same call with local false is refused
// whatever the window. The name is compared whole and with case.
bool acl_allows(std::string_view command, std::string_view window, bool local) {
    if (!allowed_set().contains(command)) return false;
    const Grant& grant = main_window_grant();
    if (grant.local != local) return false;
    return std::any_of(grant.windows.begin(), grant.windows.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, window); });
}

// Only formats the text and does not consult the table, so the decision has to come from
// acl_allows.
std::string acl_refusal(std::string_view command) {
    return fmt::format(msg::kNotAllowedByAcl, command);
}

bool is_valid_event_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

}  // namespace vx::app::ui
