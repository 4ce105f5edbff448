// Test helpers for records read from parsed values: parse a literal, and
// read one as a record giving the value or the failure text.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <gtest/gtest.h>

#include <string>

namespace vx::records::testing {

inline vx::Json J(std::string_view text) {
    auto v = vx::json::parse(text);
    EXPECT_TRUE(v.has_value()) << "bad fixture: " << text;
    return v ? *v : vx::Json();
}

// The failure text of reading `text` (parsed first) as T, or "ok".
template <class T>
std::string value_failure(std::string_view text) {
    auto r = vx::from_json_value<T>(J(text));
    return r ? std::string("ok") : r.error();
}

// A default T changed by `set`: a record with a few fields given.
template <class T, class F>
T with(F&& set) {
    T t{};
    set(t);
    return t;
}

}  // namespace vx::records::testing
