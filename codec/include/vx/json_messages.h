// Every failure text of the JSON reader and the record codec, in the order a
// reader meets them. Texts read from JSON text get " at line {} column {}"
// appended (ParseError::text); texts read from a parsed value do not.
#pragma once

namespace vx::json::msg {

// Reader (text only).
inline constexpr const char* eof_value = "EOF while parsing a value";
inline constexpr const char* eof_list = "EOF while parsing a list";
inline constexpr const char* eof_object = "EOF while parsing an object";
inline constexpr const char* eof_string = "EOF while parsing a string";
inline constexpr const char* expected_value = "expected value";
inline constexpr const char* expected_ident = "expected ident";
inline constexpr const char* expected_colon = "expected `:`";
inline constexpr const char* expected_list_comma = "expected `,` or `]`";
inline constexpr const char* expected_object_comma = "expected `,` or `}`";
inline constexpr const char* key_must_be_string = "key must be a string";
inline constexpr const char* invalid_escape = "invalid escape";
inline constexpr const char* invalid_number = "invalid number";
inline constexpr const char* number_out_of_range = "number out of range";
inline constexpr const char* invalid_code_point = "invalid unicode code point";
inline constexpr const char* control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr const char* end_of_hex_escape = "unexpected end of hex escape";
inline constexpr const char* trailing_comma = "trailing comma";
inline constexpr const char* trailing_characters = "trailing characters";
// Counts open nesting, not containers in total: a Reader starts with 128 levels and leave() hands
// one back.
inline constexpr const char* recursion_limit = "recursion limit exceeded";
inline constexpr const char* position = "{} at line {} column {}";

// Decoding (text and parsed value).
inline constexpr const char* invalid_type = "invalid type: {}, expected {}";
inline constexpr const char* invalid_value = "invalid value: {}, expected {}";
// Raised once the whole object has been read. It names the main key of the first required field in
// table order that had no value.
inline constexpr const char* missing_field = "missing field `{}`";
// A key and its alias count as the same field: with "id" aliased to "stepId", an object holding
// both fails and the main key `id` is named.
inline constexpr const char* duplicate_field = "duplicate field `{}`";
// The first slot is the index of the first element not found, which equals the number present: [1]
// read as an array of two gives "invalid length 1, expected an array of length 2".
inline constexpr const char* invalid_length = "invalid length {}, expected {}";
inline constexpr const char* unknown_variant = "unknown variant `{}`, expected {}";
// Used for parsed values when the array holds more elements than the target takes, such as three
// for an array of two.
inline constexpr const char* fewer_in_array = "fewer elements in array";

// Expectation texts.
inline constexpr const char* a_string = "a string";
inline constexpr const char* a_boolean = "a boolean";
inline constexpr const char* a_sequence = "a sequence";
inline constexpr const char* a_map = "a map";
inline constexpr const char* array_of_length = "an array of length {}";
inline constexpr const char* struct_name = "struct {}";
// A record may also be read from an array in table order, so [5] for a record Size with two
// required fields expects "struct Size with 2 elements".
inline constexpr const char* struct_elements = "struct {} with {} elements";
inline constexpr const char* struct_one_element = "struct {} with 1 element";
// Enums read from a parsed value only; the text reader answers other tokens with expected_value.
inline constexpr const char* string_or_map = "string or map";
inline constexpr const char* single_key_map = "map with a single key";
// An enum may be written as {"cpu": null}; any value but null there fails with this expectation.
inline constexpr const char* unit = "unit";
// Text reader only: an enum's object does not start with a quoted key, as in {}.
inline constexpr const char* variant_identifier = "variant identifier";

}  // namespace vx::json::msg
