// JSON text in and out. Values in memory are vx::Json (insertion-ordered);
// text goes through our own reader and writer, never nlohmann's parse/dump,
// so numbers, escapes, depth and failure texts are the same everywhere.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vx {

using Json = nlohmann::ordered_json;

namespace json {

// A reader failure: the message and where it happened (1-based line and
// column). text() is "{message} at line {line} column {column}".
struct ParseError {
    std::string message;
    size_t line = 0;
    size_t column = 0;
    std::string text() const;
};

// Strict RFC 8259 text to a value. A key repeated within one object keeps the
// later value at the first key's position. Depth is limited to 128.
std::expected<Json, ParseError> parse(std::string_view text);

// Compact text: no whitespace.
std::string write(const Json& value);
// Pretty text: two-space indent, ": " after keys, no trailing line break.
std::string write_pretty(const Json& value);

}  // namespace json
}  // namespace vx
