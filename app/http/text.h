// Private to the HTTP layer: the ASCII text helpers that field names, list
// values and Range items share.
#pragma once

#include "vx/ascii.h"

#include <string_view>

namespace vx::http::detail {

inline bool iequals(std::string_view a, std::string_view b) { return vx::iequals_ascii(a, b); }

// Without the optional white space (spaces and tabs) around it.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace vx::http::detail
