// A whole-string regular-expression matcher on std::regex (ECMAScript). The
// engines' tokenizer links Oniguruma, whose shared library exports POSIX
// regcomp/regexec of its own; gtest's MatchesRegex calls those by name and
// misreads every pattern in a binary that links the plugins.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace vx::testing {

MATCHER_P(MatchesRegex, pattern, "matches the regular expression " + std::string(pattern)) {
    return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace vx::testing
