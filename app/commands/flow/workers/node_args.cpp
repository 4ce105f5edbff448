// The argument readers of node operations, the member order of job objects
// and the schema-typed floats of worker jobs.
#include "vx/flow/workers/node_args.h"

#include "vx/flow/workers/workers_messages.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace vx::app::flow {

namespace {

// Reads values out of JSON arguments and reshapes job objects in place. The lookup helper yields
// null for a non-object or an absent key, so the readers built on it treat both alike: the
// required reader reports an error, the others give a fallback or nothing. Building a job copies
// the arguments and then retypes its numbers by the schema, while renaming is a take followed by a
// set, which decides where the member ends up.
const vx::Json* member(const vx::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An optional sign, then decimal digits only; none on anything else or overflow.
std::optional<int64_t> parse_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A lone sign, or text that was empty to begin with, is no number.
    if (s.empty()) return std::nullopt;
    // Accumulated as a negative number so that the signed minimum fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // -922337203685477580, digit 8 passes and reaches the minimum exactly, while digit 9 is
        // refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart: "-9223372036854775808" is accepted above, the same
    // digits without the minus are not.
    if (value == kMin) return std::nullopt;
    return -value;
}

int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    if (v >= kTop) return std::numeric_limits<int64_t>::max();
    // Strictly below, because -2^63 itself fits in int64_t; converting a double outside the range
    // would be undefined.
    if (v < -kTop) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);  // truncates toward zero
}

}  // namespace

std::expected<std::string, std::string> required_text_arg(const vx::Json& args, std::string_view key) {
    const vx::Json* v = member(args, key);
    // Trimming only decides whether the text is blank. The text is handed back with its
    // surrounding white space, unlike in connected_path_arg.
    if (v && v->is_string() && !vx::paths::trim_white_space(v->get_ref<const std::string&>()).empty())
        return v->get<std::string>();
    return std::unexpected(fmt::format(msg::kMissingInput, key));
}

int64_t int_arg_or(const vx::Json& args, std::string_view key, int64_t fallback) {
    const vx::Json* v = member(args, key);
    if (!v) return fallback;
    // Must come before the is_number_integer test, which also accepts unsigned values: those above
    // the signed maximum are clamped here instead of wrapping negative.
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) return saturate(v->get<double>());
    // Text such as " 12 " reads as 12, but "1.5" or digits beyond the 64-bit range give the
    // fallback; out-of-range JSON numbers are clamped instead.
    if (v->is_string())
        return parse_decimal(vx::paths::trim_white_space(v->get_ref<const std::string&>())).value_or(fallback);
    return fallback;
}

std::string text_arg_or(const vx::Json& args, std::string_view key, std::string_view fallback) {
    const vx::Json* v = member(args, key);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::string> connected_path_arg(const vx::Json& args, std::string_view key) {
    const vx::Json* v = member(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string_view trimmed = vx::paths::trim_white_space(v->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A value that is not an object is replaced by an empty one, losing what it held. An existing key
// keeps its place and gets the new value; a new key goes to the end.
void set_member(vx::Json& object, std::string_view key, vx::Json value) {
    if (!object.is_object()) object = vx::Json::object();
    object[std::string(key)] = std::move(value);
}

// Order matters here: taking b from {a, b, c, d} leaves {a, d, c}.
std::optional<vx::Json> take_member(vx::Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    vx::Json taken = std::move(*it);
    // ordered_json's erase shifts the later members; rebuild with the last
    // member moved into the freed place instead.
    const std::size_t at = static_cast<std::size_t>(std::distance(object.begin(), it));
    const std::size_t last = object.size() - 1;
    vx::Json rebuilt = vx::Json::object();
    std::size_t i = 0;
    for (auto m = object.begin(); m != object.end(); ++m, ++i) {
        // Checked before the freed place, so taking the last member just drops it and no tail is
        // moved.
        if (i == last) break;
        if (i == at) {
            auto tail = std::prev(object.end());
            rebuilt[tail.key()] = std::move(tail.value());
        } else {
            rebuilt[m.key()] = std::move(m.value());
        }
    }
    object = std::move(rebuilt);
    return taken;
}

// The renamed member does not keep its place: renaming a to x in {a, b, c} gives {c, b, x}. A
// value already under the new name is overwritten, and nothing changes when the old name is
// absent.
void rename_member(vx::Json& object, std::string_view from, std::string_view to) {
    if (auto value = take_member(object, from)) set_member(object, to, std::move(*value));
}

// Only top-level members are converted, and only where the schema's type is the plain text
// "number". An integer 7 then serialises as 7.0, so a worker that tells the two apart sees a
// float.
void schema_numbers_as_floats(vx::Json& job, const vx::Json& params_schema) {
    const vx::Json* props = member(params_schema, "properties");
    if (!props || !props->is_object() || !job.is_object()) return;
    for (auto it = job.begin(); it != job.end(); ++it) {
        if (!it->is_number_integer()) continue;  // unsigned included
        const vx::Json* prop = member(*props, it.key());
        if (!prop) continue;
        const vx::Json* type = member(*prop, "type");
        if (type && type->is_string() && type->get_ref<const std::string&>() == "number")
            *it = it->is_number_unsigned() ? static_cast<double>(it->get<uint64_t>())
                                           : static_cast<double>(it->get<int64_t>());
    }
}

vx::Json job_from_args(const vx::Json& args, const vx::Json& params_schema) {
    vx::Json job = args.is_object() ? args : vx::Json::object();
    schema_numbers_as_floats(job, params_schema);
    return job;
}

}  // namespace vx::app::flow
