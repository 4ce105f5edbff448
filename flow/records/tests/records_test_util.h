// Small helpers of the record tests: read a record from text and from the
// same text parsed into a value, and give "ok" or the failure text.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vx::records::testing {

// "ok", or the failure text of reading `text` as T from text.
template <class T>
std::string text_outcome(std::string_view text) {
    auto r = vx::from_json_text<T>(text);
    return r ? "ok" : r.error();
}

// "ok", or the failure text of reading `text` as T from a parsed value.
template <class T>
std::string value_outcome(std::string_view text) {
    auto v = vx::json::parse(text);
    if (!v) return "parse: " + v.error().text();
    auto r = vx::from_json_value<T>(*v);
    return r ? "ok" : r.error();
}

// Text failures are the value failure plus the position.
inline bool text_failure_is(const std::string& text_result, std::string_view message) {
    return text_result.rfind(std::string(message) + " at line ", 0) == 0;
}

// Reading `json` as T gives `want` ("ok" or the failure text) from a
// parsed value and from text alike (text failures add the position).
template <class T>
void expect_reads(const char* json, const char* want) {
    std::string v = value_outcome<T>(json);
    std::string t = text_outcome<T>(json);
    EXPECT_EQ(v, want) << json;
    if (std::string_view(want) == "ok") EXPECT_EQ(t, "ok") << json;
    else EXPECT_TRUE(text_failure_is(t, want)) << json << "\n got: " << t;
}

inline vx::Json parse_or_die(std::string_view text) {
    auto v = vx::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : vx::Json();
}

}  // namespace vx::records::testing
