// The access table of the shell's own commands ("plugin:<group>|<command>"):
// the 95 commands the main window may call, each with its one grant, and the
// check every such call passes before it runs. The program's own commands
// (no "plugin:" prefix) are not looked up here. Also the event-name rule.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::ui {

// Where a grant holds: the application's own pages (the only context used).
struct Grant {
    bool local = true;
    std::vector<std::string> windows;  // window-label glob patterns
};

// The allowed commands' full names in table order (by group).
std::span<const std::string_view> allowed_commands();

// The one grant every allowed command has: local, window "main".
const Grant& main_window_grant();

// True when `command` (the full name) is granted to a call from the
// application's own page in the window labelled `window`.
bool acl_allows(std::string_view command, std::string_view window = "main", bool local = true);

// Empty when allowed, else "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view command);

// Letters, digits, '-', '/', ':' and '_' only.
bool is_valid_event_name(std::string_view name);

// Shell-style glob match ('*' any run, '?' one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vx::app::ui
