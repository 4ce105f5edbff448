// Reading a node's argument object and building worker jobs from it: the
// readers every node operation uses, the member order of job objects, and the
// numbers a job must carry as floats because the node type's schema says so.
// Nothing here knows a node type; the operations bring the keys.
#pragma once

#include "vx/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app::flow {

// The text under `key` when it is a string that is not blank once trimmed,
// returned untrimmed; else "缺少必填输入「{key}」".
std::expected<std::string, std::string> required_text_arg(const vx::Json& args, std::string_view key);

// A whole number under `key`: integers as they are (unsigned ones above the
// signed maximum saturate), floats truncated toward zero (NaN gives 0, the
// range saturates), strings trimmed and read as an optional sign and decimal
// digits. Anything else, a missing key, a malformed text or an overflowing
// one gives `fallback`.
int64_t int_arg_or(const vx::Json& args, std::string_view key, int64_t fallback);

// The string under `key`, untrimmed; else `fallback`.
std::string text_arg_or(const vx::Json& args, std::string_view key, std::string_view fallback);

// An input path: the string under `key` trimmed, or none when it is missing,
// not a string, or blank (the port counts as not connected).
std::optional<std::string> connected_path_arg(const vx::Json& args, std::string_view key);

// Job objects keep their members in this order: a new member goes last, a
// replaced one keeps its place, and removing one moves the last member into
// the freed place (so a rename, removal then insertion, can move another
// member). Every job object of the node operations is edited through these.
void set_member(vx::Json& object, std::string_view key, vx::Json value);
// Removes `key` by that rule and returns its value; none when absent.
std::optional<vx::Json> take_member(vx::Json& object, std::string_view key);
// take_member(from), then set_member(to) with its value; nothing when absent.
void rename_member(vx::Json& object, std::string_view from, std::string_view to);

// Members of `job` whose entry under "properties" of `params_schema` (a node
// type's JSON-Schema object) has "type" "number" and whose value is a whole
// number become floats (4 becomes 4.0), so a worker reading a float gets one however
// the page stored the value.
void schema_numbers_as_floats(vx::Json& job, const vx::Json& params_schema);

// A job object started from the argument object (an empty one when that is
// not an object), its numbers made floats where the schema says so.
vx::Json job_from_args(const vx::Json& args, const vx::Json& params_schema);

}  // namespace vx::app::flow
