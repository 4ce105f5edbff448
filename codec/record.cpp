// The record codec's failure and expectation texts, built from the templates
// in vx/json_messages.h, and the small helpers the record templates share.
// The readers and writers themselves are templates in vx/record.h.
#include "vx/json_messages.h"
#include "vx/record.h"

#include <fmt/format.h>

namespace vx::json_detail {

// Runs the key through the writer, so it gets the same quotes and escapes as a string in written
// JSON.
std::string quote(std::string_view key) {
    json::Writer w(false);
    w.string(key);
    return w.take();
}

std::string struct_expectation(std::string_view name) { return fmt::format(json::msg::struct_name, name); }

std::string length_expectation(std::string_view name, size_t n) {
    if (n == 1) return fmt::format(json::msg::struct_one_element, name);
    return fmt::format(json::msg::struct_elements, name, n);
}

// One name stands alone, two are joined by "or", and longer lists are spelled out: a, b and c give
// "one of `a`, `b`, `c`".
std::string variant_list(const std::vector<std::string_view>& names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
    }
    return out;
}

std::string duplicate_field(std::string_view key) { return fmt::format(json::msg::duplicate_field, key); }
std::string missing_field(std::string_view key) { return fmt::format(json::msg::missing_field, key); }

std::string invalid_length(size_t i, std::string_view expected) {
    return fmt::format(json::msg::invalid_length, i, expected);
}

std::string fewer_elements_in_array(size_t len) {
    return fmt::format(json::msg::invalid_length, len, json::msg::fewer_in_array);
}

// Here `names` is one text that is already joined, in the form variant_list builds.
std::string unknown_variant(std::string_view text, std::string_view names) {
    return fmt::format(json::msg::unknown_variant, text, names);
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return fmt::format(json::msg::invalid_type, json::describe_value(found), expected);
}

std::string invalid_value_integer(const Json& found, std::string_view expected) {
    return fmt::format(json::msg::invalid_value, json::describe_value(found), expected);
}

std::string single_key_map() {
    return fmt::format(json::msg::invalid_value, "map", json::msg::single_key_map);
}

std::string array_of_length(size_t n) { return fmt::format(json::msg::array_of_length, n); }

bool read_bool(Reader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't' || c == 'f') {
        // The first letter is consumed here, so only the rest of the word is left for parse_ident.
        // `out` is set before that rest is checked and means nothing when the result is false.
        r.eat();
        out = c == 't';
        return r.parse_ident(out ? "rue" : "alse");
    }
    return r.invalid_type(json::msg::a_boolean);
}

bool read_bool(const Json& j, bool& out, std::string& err) {
    // The comma expression stores the message in `err` and then returns false; the other Json
    // overloads fail the same way, leaving `out` or `bits` untouched.
    if (!j.is_boolean()) return err = invalid_type(j, json::msg::a_boolean), false;
    out = j.get<bool>();
    return true;
}

Json bool_value(bool v) { return v; }

// Only negative integers arrive as signed: an unsigned kind (min 0) takes none.
bool read_integer(Reader& r, int64_t min, uint64_t max, std::string_view name, uint64_t& bits) {
    int c = r.peek_ws();
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(name);
    Reader::Number n;
    if (!r.parse_number(n)) return false;
    switch (n.kind) {
        case Reader::Number::U64:
            if (n.u > max) return r.invalid_value_number(n, name);
            bits = n.u;
            return true;
        // A signed number is negative, so only `min` can be broken. With min -128 and max 127, 200
        // fails in the case above and -129 fails here.
        case Reader::Number::I64:
            if (n.i < min) return r.invalid_value_number(n, name);
            // The sign survives as two's complement: -1 becomes 64 one bits, and casting back to a
            // signed type restores it.
            bits = static_cast<uint64_t>(n.i);
            return true;
        // A number held as a float is a wrong type, not a value out of range, so it gets the other
        // message below.
        case Reader::Number::F64: break;
    }
    return r.invalid_type_number(n, name);
}

bool read_integer(const Json& j, int64_t min, uint64_t max, std::string_view name, uint64_t& bits,
                  std::string& err) {
    // This test must come first, because is_number_integer is also true for unsigned values. Read
    // as int64_t, 18446744073709551615 would turn into -1 and be compared with `min`.
    if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u > max) return err = invalid_value_integer(j, name), false;
        bits = u;
        return true;
    }
    if (j.is_number_integer()) {
        auto i = j.get<int64_t>();
        // Unlike the reader, a Json built in code can hold a signed 5, so non-negative values are
        // compared with `max` here. The cast is made only once the sign is known, since a negative
        // value would become huge.
        bool ok = i >= 0 ? static_cast<uint64_t>(i) <= max : i >= min;
        if (!ok) return err = invalid_value_integer(j, name), false;
        bits = static_cast<uint64_t>(i);
        return true;
    }
    err = invalid_type(j, name);
    return false;
}

Json signed_value(int64_t v) {
    if (v >= 0) return static_cast<uint64_t>(v);  // as the reader holds it
    return v;
}

Json unsigned_value(uint64_t v) { return v; }

bool read_float(Reader& r, std::string_view name, double& out) {
    int c = r.peek_ws();
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(name);
    Reader::Number n;
    if (!r.parse_number(n)) return false;
    // Integers are accepted as floats; beyond 2^53 the conversion may round to a neighbouring
    // double.
    out = n.kind == Reader::Number::U64   ? static_cast<double>(n.u)
          : n.kind == Reader::Number::I64 ? static_cast<double>(n.i)
                                          : n.f;
    return true;
}

bool read_float(const Json& j, std::string_view name, double& out, std::string& err) {
    if (!j.is_number()) return err = invalid_type(j, name), false;
    out = j.get<double>();
    return true;
}

Json float_value(double d) {
    // NaN differs from itself, and infinity minus infinity is NaN, which compares unequal to 0; a
    // finite value gives exactly 0. The null matches what Writer::f64 writes for such values, and
    // read_float refuses it.
    if (d != d || d - d != 0) return nullptr;  // NaN or infinite
    return d;
}

bool read_string(Reader& r, std::string& out) {
    if (r.peek_ws() != '"') return r.invalid_type(json::msg::a_string);
    r.eat();
    std::string_view s;
    if (!r.parse_string(s)) return false;
    // Copies the text, since the view owns nothing; on failure `out` keeps its old content.
    out.assign(s);
    return true;
}

bool read_string(const Json& j, std::string& out, std::string& err) {
    if (!j.is_string()) return err = invalid_type(j, json::msg::a_string), false;
    out = j.get_ref<const std::string&>();
    return true;
}

Json string_value(const std::string& v) { return v; }
Json copy_value(const Json& v) { return v; }
void assign_value(Json& out, const Json& v) { out = v; }

}  // namespace vx::json_detail

namespace vx {

RecordKeys::RecordKeys(std::string_view name, size_t fields)
    : name_(name),
      expect_(json_detail::struct_expectation(name)),
      expect_len_(json_detail::length_expectation(name, fields)) {
    key_pieces_.reserve(fields);
}

// Linear search by field index; an index that no field has gives an empty view.
std::string_view RecordKeys::key(size_t i) const {
    for (const auto& [k, j] : keys_)
        if (j == i) return k;  // the main key comes before the aliases
    return {};
}

// The field's index is the number of fields added before it, so the order of calls decides the
// numbering. Aliases share that index but get no key piece, so only the main key has text ready
// for output: `id` becomes `,"id": `.
void RecordKeys::add_field(std::string_view key, const std::vector<std::string_view>& aliases) {
    const size_t i = key_pieces_.size();
    key_pieces_.push_back("," + json_detail::quote(key) + ": ");
    keys_.emplace_back(key, i);
    for (auto a : aliases) keys_.emplace_back(a, i);
}

// Compares each pair once, across main keys and aliases alike, so a key present three times yields
// three messages. An empty result means all keys differ.
std::vector<std::string> RecordKeys::problems() const {
    std::vector<std::string> out;
    for (size_t a = 0; a < keys_.size(); ++a)
        for (size_t b = a + 1; b < keys_.size(); ++b)
            if (keys_[a].first == keys_[b].first)
                out.push_back(std::string(name_) + ": key `" + std::string(keys_[a].first) + "` used twice");
    return out;
}

}  // namespace vx

namespace vx::json_detail {

// Appends through the vector that the object type derives from, which skips the search for an
// equal key that the map's own insertion makes. The caller must therefore pass a key not yet
// present, and `object` must already hold an object, or get_ref throws.
void push_entry(Json& object, std::string_view key, Json&& value) {
    auto& entries =
        static_cast<std::vector<Json::object_t::value_type>&>(object.get_ref<Json::object_t&>());
    entries.emplace_back(std::string(key), std::move(value));
}

}  // namespace vx::json_detail
