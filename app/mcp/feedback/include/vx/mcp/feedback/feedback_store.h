// The feedback store: agents' posts to the maintainers, one Markdown file per
// post in <flow output>/feedback, named after the post id. The text is both
// the storage and what an agent reads back; list and get recover the fields
// from a few fixed lines. The four handlers take a tool's arguments object
// and answer with its reply or a failure text. Every change of a post runs
// under the store's lock, a new post claims its file exclusively, and every
// file is written whole through a temporary sibling.
#pragma once

#include "vx/json.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::mcp::feedback {

using Outcome = std::expected<vx::Json, std::string>;

// The body limit, in bytes as received (before trimming).
inline constexpr std::size_t kMaxBodyBytes = 32768;

std::filesystem::path feedback_dir();
// The post file of an id trimmed of white space: 1 to 64 ASCII letters,
// digits, "-" and "_", else refused (so no id leads out of the folder).
std::expected<std::filesystem::path, std::string> feedback_path(std::string_view id);

// Reading a post's text: the value of the first "- {label}: " line among the
// first 16 lines, trimmed ("" when none); the status ("open" when empty); the
// first line without its leading "#"; the lines that begin "## 回复".
std::string feedback_meta_field(std::string_view text, std::string_view label);
std::string feedback_status(std::string_view text);
std::string feedback_title(std::string_view text);
std::size_t count_feedback_replies(std::string_view text);
// The text with LF line ends, its first "- 状态:" line replaced by "- 状态: {status}".
std::string set_feedback_status_line(std::string_view text, std::string_view status);

// A new post, or with "thread_id" a follow-up to an existing one.
Outcome submit_feedback(const vx::Json& args);
// The posts, newest update first, optionally of one status.
Outcome list_feedback(const vx::Json& args);
// One post in full.
Outcome get_feedback(const vx::Json& args);
// A maintainer's reply, which also sets the status.
Outcome reply_feedback(const vx::Json& args);

}  // namespace vx::mcp::feedback
