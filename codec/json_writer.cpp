// JSON text writer: compact and pretty layouts, string escaping (only what
// JSON requires; invalid UTF-8 becomes U+FFFD, one per maximal invalid
// subpart), integers, and the shortest round-trip float notation.
// Does not read anything; see json_reader.cpp.
#include "vx/json_stream.h"
#include "vx/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vx::json {
namespace {

// 0: copy as is; 'u': \u00XX; 'U': start of a multi-byte sequence; other:
// the letter after the backslash.
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    for (int c = 0x80; c < 0x100; ++c) t[c] = 'U';
    return t;
}
constexpr auto kEscape = make_escape_table();

constexpr char kHex[] = "0123456789abcdef";

// A comma, a line feed and the indent of the deepest level written in one
// piece; a line without the comma starts at [1].
constexpr int kBreakDepth = 64;
constexpr std::array<char, 2 + 2 * kBreakDepth> make_breaks() {
    std::array<char, 2 + 2 * kBreakDepth> b{};
    b[0] = ',';
    b[1] = '\n';
    for (size_t i = 2; i < b.size(); ++i) b[i] = ' ';
    return b;
}
constexpr auto kBreak = make_breaks();

// Texts no longer than this that need no escape go out with their quotes in one piece.
constexpr size_t kPlainText = 62;

void append_escaped(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    size_t run = 0;
    size_t i = 0;
    while (i < n) {
        char e = kEscape[p[i]];
        if (e == 0) {
            ++i;
            continue;
        }
        if (e == 'U') {
            size_t bad = 0;
            size_t len = vx::utf8::sequence_length(p + i, n - i, bad);
            if (len != 0) {
                i += len;
                continue;
            }
            out.append(s.data() + run, i - run);
            out.append("\xEF\xBF\xBD", 3);
            i += bad;
            run = i;
            continue;
        }
        out.append(s.data() + run, i - run);
        if (e == 'u') {
            char buf[6] = {'\\', 'u', '0', '0', kHex[p[i] >> 4], kHex[p[i] & 15]};
            out.append(buf, 6);
        } else {
            char buf[2] = {'\\', e};
            out.append(buf, 2);
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, n - run);
}

// Places the digits of `v` (shortest round trip, from to_chars) in our
// notation: plain digits for moderate magnitudes, otherwise d.ddde-x.
// `max_plain` is the largest decimal exponent+1 written without an exponent
// (16 for f64, 13 for f32) and `min_plain` the smallest (exclusive) for
// values below one (-5 / -6).
template <class F>
size_t format_float(char* out, F v, int max_plain, int min_plain) {
    char* start = out;
    if (v == 0) {
        if (std::signbit(v)) *out++ = '-';
        std::memcpy(out, "0.0", 3);
        return out + 3 - start;
    }
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* q = sci;
    if (*q == '-') {
        *out++ = '-';
        ++q;
    }
    char digits[24];
    int length = 0;
    while (q < r.ptr && *q != 'e') {
        if (*q != '.') digits[length++] = *q;
        ++q;
    }
    int e = 0;
    std::from_chars(q + 1 + (q[1] == '+'), r.ptr, e);
    int kk = e + 1;  // 10^(kk-1) <= |v| < 10^kk
    int k = kk - length;
    if (k >= 0 && kk <= max_plain) {
        std::memcpy(out, digits, length);
        out += length;
        for (int i = length; i < kk; ++i) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
    } else if (kk > 0 && kk <= max_plain) {
        std::memcpy(out, digits, kk);
        out += kk;
        *out++ = '.';
        std::memcpy(out, digits + kk, length - kk);
        out += length - kk;
    } else if (kk > min_plain && kk <= 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = kk; i < 0; ++i) *out++ = '0';
        std::memcpy(out, digits, length);
        out += length;
    } else {
        *out++ = digits[0];
        if (length > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, length - 1);
            out += length - 1;
        }
        *out++ = 'e';
        out = std::to_chars(out, out + 8, kk - 1).ptr;
    }
    return out - start;
}

}  // namespace

void Writer::u64(uint64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

void Writer::i64(int64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

void Writer::f64(double v) {
    if (!std::isfinite(v)) return null();
    char buf[40];
    out_.append(buf, format_float(buf, v, 16, -5));
}

void Writer::f32(float v) {
    if (!std::isfinite(v)) return null();
    char buf[40];
    out_.append(buf, format_float(buf, v, 13, -6));
}

void Writer::string(std::string_view s) {
    if (s.size() <= kPlainText &&
        std::all_of(s.begin(), s.end(), [](char c) { return kEscape[static_cast<unsigned char>(c)] == 0; })) {
        char quoted[kPlainText + 2];
        quoted[0] = '"';
        std::memcpy(quoted + 1, s.data(), s.size());
        quoted[s.size() + 1] = '"';
        out_.append(quoted, s.size() + 2);
        return;
    }
    out_.push_back('"');
    append_escaped(out_, s);
    out_.push_back('"');
}

void Writer::next_line(Level& l) {
    const bool comma = !l.empty;
    l.empty = false;
    if (depth_ > kBreakDepth) {
        if (comma) out_.push_back(',');
        return newline();
    }
    out_.append(kBreak.data() + !comma, comma + 1 + static_cast<size_t>(depth_) * 2);
}

void Writer::newline() {
    if (depth_ <= kBreakDepth) {
        out_.append(kBreak.data() + 1, 1 + static_cast<size_t>(depth_) * 2);
        return;
    }
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary: return null();
        case Json::value_t::boolean: return boolean(v.get_ref<const Json::boolean_t&>());
        case Json::value_t::number_unsigned: return u64(v.get_ref<const Json::number_unsigned_t&>());
        case Json::value_t::number_integer: return i64(v.get_ref<const Json::number_integer_t&>());
        case Json::value_t::number_float: return f64(v.get_ref<const Json::number_float_t&>());
        case Json::value_t::string: return string(v.get_ref<const Json::string_t&>());
        case Json::value_t::array: {
            Level l = begin_array();
            for (const Json& e : v.get_ref<const Json::array_t&>()) {
                element(l);
                value(e);
            }
            return end_array(l);
        }
        case Json::value_t::object: {
            Level l = begin_object();
            for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
                key(l, k);
                value(e);
            }
            return end_object(l);
        }
    }
}

std::string write(const Json& value) {
    Writer w(false);
    w.value(value);
    return w.take();
}

std::string write_pretty(const Json& value) {
    Writer w(true);
    w.value(value);
    return w.take();
}

std::string format_f64(double value) {
    Writer w(false);
    w.f64(value);
    return w.take();
}

std::string format_f32(float value) {
    Writer w(false);
    w.f32(value);
    return w.take();
}

}  // namespace vx::json
