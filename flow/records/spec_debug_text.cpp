// The value forms of the effect records' debug texts: numbers, quoted texts
// and field names. The record walk itself is the template in the header.
#include "vx/records/spec_debug_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vx::records::debug_detail {

// Renders numbers, quoted strings and field names as debug text, each function working from its
// argument alone.
std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const double m = std::fabs(v);
    // Judged by magnitude, so negatives follow the same limits; zero is exempted and prints as
    // "0.0".
    if (m >= 1e16 || (m != 0 && m < 1e-4)) {
        // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16".
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        // to_chars writes no terminator; the string copy supplies the one atoi needs.
        std::string s(buf, r.ptr);
        auto e = s.find('e');
        std::string mant = s.substr(0, e);
        int exp = std::atoi(s.c_str() + e + 1);
        return mant + "e" + std::to_string(exp);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // Whole numbers keep a decimal point: 3 gives "3.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
            else out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

std::string field_name(std::string_view key) {
    std::string out;
    for (char c : key) {
        // "startTime" gives "start_time"; a leading capital also gains an underscore, so "Abc"
        // gives "_abc".
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vx::records::debug_detail
