// The graph texts the page also shows by itself (web/src/text/texts.ts, read
// here as a file): the editor refuses a connection or names a device with the
// validator's own words, so every shared pair must stay byte-equal.
#include "vx/graph/graph_messages.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace vx::graph {
namespace {

// key -> text of every `key: "text",` entry, with the string escapes undone.
std::map<std::string, std::string> page_texts() {
    std::ifstream in(vx::testing::source_dir() / "web/src/text/texts.ts");
    const std::regex entry(R"re(^\s*(\w+): "((?:[^"\\]|\\.)*)",?\s*$)re");
    std::map<std::string, std::string> texts;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, entry)) continue;
        std::string text;
        const std::string raw = m[2];
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            text += raw[i];
        }
        texts[m[1]] = text;
    }
    return texts;
}

TEST(PageTexts, GraphTextsSharedWithThePageAreEqual) {
    const auto page = page_texts();
    ASSERT_FALSE(page.empty()) << "no texts read from web/src/text/texts.ts";
    const std::pair<const char*, std::string_view> shared[] = {
        {"flowUnknownType", msg::kUnknownNodeType},
        {"flowEdgeMissingNode", msg::kEdgeToMissingNode},
        {"flowNoOutputPort", msg::kMissingOutputPort},
        {"flowNoInputPort", msg::kMissingInputPort},
        {"flowTypeMismatch", msg::kPortTypeMismatch},
        {"flowModelAcrossWorkers", msg::kModelHandleAcrossWorkers},
        {"flowAcrossWorkers", msg::kTensorAcrossWorkers},
        {"flowNone", msg::kNoPorts},
        {"flowDeviceCpu", msg::kDeviceLabelCpu},
        {"flowDeviceGpu", msg::kDeviceLabelGpu},
        {"flowDeviceCloud", msg::kDeviceLabelCloud},
    };
    for (const auto& [key, text] : shared) {
        const auto it = page.find(key);
        ASSERT_NE(it, page.end()) << key << " is missing from texts.ts";
        EXPECT_EQ(it->second, text) << key;
    }
}

}  // namespace
}  // namespace vx::graph
