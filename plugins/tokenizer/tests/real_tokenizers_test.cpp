// Opt-in (label real-models): the engines' real tokenizer.json files, when
// VEXLUME_REAL_MODELS_DIR holds t5/, clip/ and qwen2/ with one each. They are
// never downloaded here; without them every test is skipped.
#include "vx/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using vx::tokenizer::Tokenizer;
using Ids = std::vector<std::uint32_t>;

namespace {

// Runs one prompt of English and Chinese text through each tokenizer found and checks what asking
// for special tokens adds to the plain ids: one id at the end for t5, one on each side for clip,
// none for qwen2. The plain encoding is itself part of the expected value, so only the added ids
// are fixed here, apart from one known pair of qwen2 ids. A folder without its file is passed
// over.
Ids cat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(RealTokenizers, EncodeTheEnginesPrompts) {
    const char* dir = std::getenv("VEXLUME_REAL_MODELS_DIR");
    if (!dir) {
        GTEST_SKIP() << "VEXLUME_REAL_MODELS_DIR is not set";
    }
    const std::string prompt = "A cinematic photo of a red fox in the snow, 栖岚作坊, 4k";
    int found = 0;
    for (const char* name : {"t5", "clip", "qwen2"}) {
        fs::path file = fs::path(dir) / name / "tokenizer.json";
        if (!fs::exists(file)) continue;
        ++found;
        auto t = Tokenizer::from_file(file);
        ASSERT_TRUE(t.has_value()) << name << ": " << t.error();
        Ids plain = t->encode(prompt, false), special = t->encode(prompt, true);
        ASSERT_FALSE(plain.empty()) << name;
        if (std::string_view(name) == "t5") {
            EXPECT_EQ(special, cat({plain, Ids{1}}));
        }
        if (std::string_view(name) == "clip") {
            EXPECT_EQ(special, cat({Ids{49406}, plain, Ids{49407}}));
        }
        if (std::string_view(name) == "qwen2") {
            EXPECT_EQ(special, plain);
            EXPECT_EQ(t->encode("Hello world", false), (Ids{9707, 1879}));
        }
    }
    // Without this, a directory holding none of the three files would pass with nothing checked.
    if (found == 0) {
        GTEST_SKIP() << "no tokenizer.json under " << dir;
    }
}

