// UTF-8 well-formedness, written once for the JSON codec, the kernel and the
// path helpers: shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vx::utf8 {

// Length of the well-formed sequence that starts at s[0] (a byte >= 0x80) in
// the n bytes at s, or 0 with `bad` set to the length of its maximal invalid
// subpart (at least 1), which is what one U+FFFD replaces.
inline size_t sequence_length(const unsigned char* s, size_t n, size_t& bad) {
    const unsigned char c = s[0];
    // Most text beyond ASCII here is CJK: three-byte sequences whose lead
    // byte allows any continuation byte, checked first.
    if (n >= 3 && ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && (s[1] & 0xC0) == 0x80 &&
        (s[2] & 0xC0) == 0x80)
        return 3;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    size_t i = 1;
    for (; i <= need && i < n; ++i) {
        const unsigned char b = s[i];
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
    }
    if (i == need + 1) return i;
    bad = i;
    return 0;
}

inline size_t sequence_length(const unsigned char* s, size_t n) {
    size_t bad;
    return sequence_length(s, n, bad);
}

// Byte offset of the first ill-formed sequence, or none when `s` is valid.
inline std::optional<size_t> first_invalid(std::string_view s) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        if (u[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t len = sequence_length(u + i, s.size() - i);
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

inline bool valid(std::string_view s) { return !first_invalid(s); }

// `s` with every maximal invalid subpart replaced by one U+FFFD.
inline std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        if (u[i] < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        size_t bad = 0;
        const size_t len = sequence_length(u + i, s.size() - i, bad);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

}  // namespace vx::utf8
