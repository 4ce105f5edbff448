// The text-to-image command end to end: vxinvoke as a child process, the
// kernel's built-in image plugin on the tiny models folder, one PNG in the
// output folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "vx/image_codecs/codecs.h"
#include "vx/json.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

namespace {

namespace fs = std::filesystem;

TEST(TextToImageCommand, WritesThePictureIntoTheOutputFolder) {
    vx::testing::TestHome home;
    const fs::path out = home.root() / "out";
    vx::ProcessOptions o;
    // The request gives no steps and no seed, so this run also covers the values the program fills
    // in itself.
    o.argv = {VX_VXINVOKE_EXE, "t2i", R"({"request":{"prompt":"a photo of a cat","width":64,"height":64}})"};
    o.env = home.child_env();
    o.env->push_back("VEXLUME_MODELS_DIR=" + (fs::path(VX_TINY_MODELS) / "models").string());
    o.env->push_back("VEXLUME_OUTPUT_DIR=" + out.string());
    auto p = vx::Process::start(std::move(o));
    ASSERT_TRUE(p) << p.error();
    auto c = p->collect(vx::deadline_after(vx::testing::scaled(std::chrono::seconds(540))));
    ASSERT_TRUE(c);
    // A child that ended without an exit code counts as -1 and fails here, with its error output
    // shown.
    ASSERT_EQ(c->status.code.value_or(-1), 0) << c->err;
    // The whole standard output must parse as one JSON document, so a stray line printed there
    // fails the test.
    auto reply = vx::json::parse(c->out);
    ASSERT_TRUE(reply) << c->out;
    EXPECT_EQ((*reply)["status"], "completed") << c->out;
    std::vector<fs::path> files;
    // The test never creates the output folder. If the command did not either, this iterator
    // throws and the test fails.
    for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path());
    // Exactly one file: a leftover temporary file would fail here too.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("_t2i.png")) << files[0];
    auto img = vx::image_codecs::decode_rgb(files[0]);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 64u);
    EXPECT_EQ(img->height, 64u);
}

}  // namespace
