// The one-line debug text of the effect records (and of lists of them): the
// type name, then every field in declared order with its in-program name
// (the key in snake case: "maskType" shows as mask_type), numbers in their
// shortest round-trip form with a decimal point, optional values as None or
// Some(...), texts quoted and escaped. The export's part keys are built from
// these texts, so a text must not change from run to run.
#pragma once

#include "vx/record.h"
#include "vx/records/render_records.h"
#include "vx/records/timeline_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vx::records {

namespace debug_detail {
// 1.0, 0.15, -12.0; 1e16, 1.5e-5 beyond 1e16 and below 1e-4; NaN, inf, -inf.
std::string number(double v);
// "a\"b\\c\n" with \u{1b} for the other control characters.
std::string text(std::string_view s);
// "eqLow" -> "eq_low".
std::string field_name(std::string_view key);

template <class T>
void write(std::string& out, const T& v);

template <class R>
void write_record(std::string& out, const R& r) {
    const auto& t = json_detail::table_of<R>();
    out += t.name();
    out += " { ";
    bool first = true;
    json_detail::each_field(t, [&](auto, const auto& f) {
        if (!first) out += ", ";
        first = false;
        out += field_name(f.key);
        out += ": ";
        write(out, r.*(f.member));
        return true;
    });
    out += " }";
}

template <class T>
void write(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        out += number(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        out += text(v);
    } else if constexpr (json_detail::is_optional<T>::value) {
        if (!v) {
            out += "None";
        } else {
            out += "Some(";
            write(out, *v);
            out += ")";
        }
    } else if constexpr (json_detail::IsRecord<T>) {
        write_record(out, v);
    } else {
        out += "[";
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            write(out, v[i]);
        }
        out += "]";
    }
}
}  // namespace debug_detail

// The debug text of a record, or of a list or optional of records.
template <class T>
std::string debug_text(const T& v) {
    std::string out;
    debug_detail::write(out, v);
    return out;
}

}  // namespace vx::records
