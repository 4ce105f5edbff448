// The embedded asset table against the front-end build it came from: every
// built file with its content type, each decompressing to the built file byte
// for byte, and a page that loads the one entry script and the sheet embedded.
#include "vx/ui/embedded_assets.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vx/testing/test_home.h"

namespace {

namespace fs = std::filesystem;
using vx::app::ui::embedded_assets;

std::optional<std::string> decompress(std::string_view in) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out;
    auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    size_t avail_in = in.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        char buf[65536];
        auto* next_out = reinterpret_cast<uint8_t*>(buf);
        size_t avail_out = sizeof buf;
        r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(s);
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

TEST(EmbeddedAssets, HoldThePageItsScriptsAndOneSheetAsBuilt) {
    vx::testing::TestHome home;
    const fs::path dist = VX_WEB_DIST;
    auto assets = embedded_assets();
    std::size_t built = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) built += e.is_regular_file();
    ASSERT_EQ(assets.size(), built);

    std::string page, script, sheet;
    std::size_t scripts = 0;
    for (const auto& a : assets) {
        SCOPED_TRACE(std::string(a.path));
        ASSERT_TRUE(a.path.starts_with("/"));
        auto bytes = decompress(a.brotli);
        ASSERT_TRUE(bytes) << "not valid brotli";
        EXPECT_EQ(*bytes, vx::testing::read_file(dist / a.path.substr(1)));
        EXPECT_FALSE(bytes->empty());
        if (a.path == "/index.html") {
            EXPECT_EQ(a.mime, "text/html");
            page = *bytes;
        } else if (a.path.starts_with("/assets/") && a.path.ends_with(".js")) {
            EXPECT_EQ(a.mime, "text/javascript");
            ++scripts;
            if (a.path.starts_with("/assets/index-")) script = a.path;
        } else if (a.path.starts_with("/assets/") && a.path.ends_with(".css")) {
            EXPECT_EQ(a.mime, "text/css");
            sheet = a.path;
        } else {
            ADD_FAILURE() << "unexpected asset";
        }
    }
    ASSERT_FALSE(script.empty());
    EXPECT_GT(scripts, 1u) << "the large pages load on demand";
    ASSERT_FALSE(sheet.empty());
    EXPECT_NE(page.find("<title>Brindlewick 栖岚作坊</title>"), std::string::npos);
    // The page names its files relative to itself ("./assets/..."), so it
    // works under the server's per-launch path prefix.
    EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"." + script + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin href=\"." + sheet + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
}

}  // namespace
