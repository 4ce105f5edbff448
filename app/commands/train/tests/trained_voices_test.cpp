// The voice library's folders read back: saved voices, the kind of a
// trained voice, the trained-voice list (metadata, fallbacks, order) and delete.
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/shell/trained_voice.h"
#include "vx/testing/test_home.h"
#include "vx/train/trained_voices.h"

#include <gtest/gtest.h>

namespace vx::app::train {
namespace {

namespace fs = std::filesystem;

// Starts each test with an empty voice library. lib is set in SetUp and not by an initializer, so
// that the folder is asked for after the reset.
struct Library : ::testing::Test {
    vx::testing::TestHome home;
    fs::path lib;
    void SetUp() override {
        vx::paths::testing::reset();
        lib = voice_library_dir();
        fs::create_directories(lib);
    }
    void TearDown() override { vx::paths::testing::reset(); }
    // Makes a voice folder, with one file if a name is given, and returns the folder so that calls
    // can append "onnx_25" to it.
    fs::path voice(const std::string& name, const std::string& file = {}, const std::string& bytes = {}) {
        fs::create_directories(lib / name);
        if (!file.empty()) vx::testing::write_file(lib / name / file, bytes);
        return lib / name;
    }
};

// The folder name wins over a "name" in the file. A string "audio" is required, while text and
// created_at fall back to empty. Wrong types, an empty or cut-off file and invalid UTF-8 give
// nullopt, not an exception.
TEST_F(Library, SavedVoiceMeta) {
    struct Case {
        const char* meta;
        std::optional<records::VoiceLibraryEntry> want;
    };
    const Case cases[] = {
        {R"({"audio":"/a.wav"})", records::VoiceLibraryEntry{"v", "/a.wav", "", ""}},
        {R"({"name":"other","audio":"/a.wav","text":"hi","created_at":"2024-01-01 00:00:00"})",
         records::VoiceLibraryEntry{"v", "/a.wav", "hi", "2024-01-01 00:00:00"}},
        {R"({"audio":3})", std::nullopt},
        {R"({"text":"hi"})", std::nullopt},
        {R"(["audio"])", std::nullopt},
        {"", std::nullopt},
        {"{\"audio\":\"\xff\"}", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        // The cases share the folder "v", and each one overwrites its meta.json.
        EXPECT_EQ(read_voice_meta(voice("v", "meta.json", c.meta)), c.want);
    }
    EXPECT_EQ(read_voice_meta(lib / "missing"), std::nullopt);
}

TEST_F(Library, BackendKinds) {
    EXPECT_EQ(trained_voice_backend(voice("cosy", "flow_decoder.safetensors", "x")), "cosyvoice3");
    fs::create_directories(voice("both", "flow_decoder.safetensors", "x") / "onnx_25");
    // With both kinds of output present the flow decoder decides.
    EXPECT_EQ(trained_voice_backend(lib / "both"), "cosyvoice3");
    fs::create_directories(voice("index") / "onnx_25");
    EXPECT_EQ(trained_voice_backend(lib / "index"), "indextts");
    // onnx_25 must be a folder; a regular file of that name makes no trained voice.
    EXPECT_EQ(trained_voice_backend(voice("file", "onnx_25", "x")), std::nullopt);
    // The link leads to a real folder, and a plain is_directory would follow it. The expected
    // nullopt means the check has to look at the link itself.
    fs::create_directory_symlink(lib / "index" / "onnx_25", voice("linked") / "onnx_25");
    EXPECT_EQ(trained_voice_backend(lib / "linked"), std::nullopt);
    EXPECT_EQ(trained_voice_backend(voice("saved", "meta.json", R"({"audio":"/a.wav"})")), std::nullopt);
    EXPECT_EQ(modified_local_string(lib / "missing"), "");
    // The length of a time such as "2024-06-01 09:00:00", the form that created_at has as well.
    EXPECT_EQ(modified_local_string(lib).size(), 19u);
}

TEST_F(Library, TrainedVoiceList) {
    voice("cosy", "flow_decoder.safetensors", "x");
    // Integers are narrowed to their field: 4294967297 is 2^32 + 1 and reads as 1, cond 257 is 256
    // + 1 and reads as 1 in eight bits. The negative tensors value is dropped.
    vx::testing::write_file(lib / "cosy" / "flow_decoder.json",
                            R"({"created_at":"2024-05-01 10:00:00","steps":4294967297,"samples":12,"tensors":-1,"cond":257})");
    // The samples value 3.0 is a floating-point number in JSON, so it is left out of the entry
    // below.
    fs::create_directories(voice("index", "meta.json", R"({"created_at":"2024-06-01 09:00:00","samples":3.0})") / "onnx_25");
    fs::create_directories(voice("bare") / "onnx_25");  // no metadata: the folder's time
    // Has the latest date of the fixed ones, but without trained output it must not be listed.
    voice("saved", "meta.json", R"({"audio":"/a.wav","created_at":"2030-01-01 00:00:00"})");
    voice("file", "onnx_25", "x");

    auto list = trained_voice_list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    // The folder time is today's, after both fixed times.
    EXPECT_EQ((*list)[0].name, "bare");
    EXPECT_EQ((*list)[0].createdAt, modified_local_string(lib / "bare"));
    // Newest first: June comes before May. The four empty values are the numbers this voice's
    // metadata does not give.
    EXPECT_EQ((*list)[1], (records::TrainedVoiceInfo{"index", "indextts", "2024-06-01 09:00:00", {}, {}, {}, {}}));
    EXPECT_EQ((*list)[2], (records::TrainedVoiceInfo{"cosy", "cosyvoice3", "2024-05-01 10:00:00", 1u, 12u, {}, uint8_t{1}}));

    fs::remove_all(lib);
    // A missing library folder is an empty list, not an error.
    EXPECT_TRUE(trained_voice_list()->empty());
}

TEST_F(Library, TrainedVoiceDelete) {
    fs::create_directories(voice("my voice_") / "onnx_25");
    voice("saved", "meta.json", R"({"audio":"/a.wav"})");
    // The name is cleaned before the lookup, so "my voice!" finds the folder "my voice_".
    EXPECT_TRUE(trained_voice_delete("my voice!"));
    EXPECT_FALSE(fs::exists(lib / "my voice_"));
    // A saved voice without trained output is reported as missing, and its folder must survive the
    // call.
    EXPECT_EQ(trained_voice_delete("saved").error(), "训练音色不存在: saved");
    EXPECT_TRUE(fs::exists(lib / "saved"));
    EXPECT_EQ(trained_voice_delete("nobody").error(), "训练音色不存在: nobody");
}

}  // namespace
}  // namespace vx::app::train
