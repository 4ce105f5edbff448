// JSON text in and out. Values in memory are vx::Json (insertion-ordered);
// text goes through our own reader and writer, never nlohmann's parse/dump,
// so numbers, escapes, depth and failure texts are the same everywhere.
// Records (structs with a field table) are read and written by vx/record.h.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vx {

using Json = nlohmann::ordered_json;

namespace json {

// A reader failure: the message and where it happened (1-based line; the
// column counts bytes from the start of the line). text() is
// "{message} at line {line} column {column}".
struct ParseError {
    std::string message;
    size_t line = 0;
    size_t column = 0;
    std::string text() const;
};

// Strict RFC 8259 text to a value. A key repeated within one object keeps the
// later value at the first key's position. Depth is limited to 128.
// Non-negative integers become unsigned, negative ones signed (exact 64-bit),
// everything else a finite double ("-0" is the double -0.0).
std::expected<Json, ParseError> parse(std::string_view text);

// Compact text: no whitespace.
std::string write(const Json& value);
// Pretty text: two-space indent, ": " after keys, "[]" / "{}" for empty
// containers, no trailing line break.
std::string write_pretty(const Json& value);

// Shortest text that reads back to the same value, always with a fraction or
// an exponent: 1.0, 0.5, 0.00005, 1e-7, 1e16, 1.5e300. NaN and infinities
// give "null". format_f32 uses the shortest digits of the 32-bit value (0.1).
std::string format_f64(double value);
std::string format_f32(float value);

}  // namespace json
}  // namespace vx
