// The choice of the connection that makes room at the cap, as a table: each
// case adds waiting connections by peer ("+a") and takes some away ("-3",
// by key), then takes victims until none is left.
#include "waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::vector<std::string> ops;
    std::vector<std::uint64_t> victims;
};

TEST(Waiting, TheLongestWaitingOfThePeerHoldingTheMostMakesRoom) {
    const Case cases[] = {
        {"one peer: the longest waiting first", {"+a", "+a", "+a"}, {0, 1, 2}},
        {"the peer holding the most, though it came later", {"+b", "+a", "+a"}, {1, 0, 2}},
        {"a tie: the peer whose longest waiting began first", {"+a", "+b", "+b", "+a"}, {0, 1, 2, 3}},
        {"a flood around one slow client", {"+c", "+f", "+f", "+g", "+f", "+g", "+g"}, {1, 3, 2, 5, 0, 4, 6}},
        {"connections that stop waiting leave their peer's count", {"+a", "+a", "+b", "+b", "+b", "-3", "-4"}, {0, 1, 2}},
        {"nothing waits", {"+a", "-0"}, {}},
    };
    for (const Case& c : cases) {
        vx::http::detail::Waiting<int> w;
        for (const std::string& op : c.ops) {
            if (op[0] == '+') w.add(op.substr(1), 0);
            else w.remove(std::stoull(op.substr(1)));
        }
        std::vector<std::uint64_t> victims;
        while (auto v = w.take_victim()) victims.push_back(v->first);
        EXPECT_EQ(victims, c.victims) << c.name;
        EXPECT_EQ(w.size(), 0u) << c.name;
    }
}

}  // namespace
