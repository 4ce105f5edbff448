// Saved reference voices in a temporary data home: the folder a save writes,
// names and extensions, the trained-voice guard, listing, delete, and the
// default-voice settings written together or not at all.
#include "vx/file.h"
#include "vx/json.h"
#include "vx/kernel/settings.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/test_home.h"
#include "vx/train/voice_library.h"

#include <gtest/gtest.h>

namespace vx::app::train {
namespace {

namespace fs = std::filesystem;

// Checks saving, listing, deleting and choosing a default voice against real files in a temporary
// data home. The fixture resets the path state before and after each test and asks
// voice_library_dir() for the library folder only after the first reset, so expected paths follow
// the program's own layout. Tests either go through voice_library_save or place folders and
// meta.json by hand when they need a state that a save does not produce. The default-voice test
// also opens a kernel, because that choice is stored in settings rather than in the library.
struct VoiceLibrary : ::testing::Test {
    vx::testing::TestHome home;
    fs::path lib;
    void SetUp() override {
        vx::paths::testing::reset();
        lib = voice_library_dir();
    }
    void TearDown() override { vx::paths::testing::reset(); }
    fs::path recording(const std::string& name, const std::string& bytes = "RIFF") {
        const fs::path p = home.root() / "src" / name;
        vx::testing::write_file(p, bytes);
        return p;
    }
    // An unreadable file turns into "<missing>", so a comparison fails with a readable message
    // instead of stopping on an empty result.
    std::string read(const fs::path& p) { return vx::read_file(p).value_or("<missing>"); }
};

TEST_F(VoiceLibrary, SaveWritesRecordingTextAndMeta) {
    auto saved = voice_library_save({"demo", recording("a.mp3", "mp3 bytes").string(), " hello，世界 "});
    ASSERT_TRUE(saved) << saved.error();
    const fs::path dir = lib / "demo";
    EXPECT_EQ(saved->name, "demo");
    EXPECT_EQ(saved->audioPath, (dir / "audio.mp3").string());
    EXPECT_EQ(saved->text, " hello，世界 ");
    EXPECT_EQ(read(dir / "audio.mp3"), "mp3 bytes");
    EXPECT_EQ(read(dir / "text.txt"), " hello，世界 ");
    auto meta = vx::json::parse(read(dir / "meta.json"));
    ASSERT_TRUE(meta);
    std::vector<std::string> keys;
    // Keys are gathered in iteration order and compared as a vector, so the order inside meta.json
    // is checked too. A JSON type that sorted its keys would put "audio" first and fail here.
    for (const auto& [k, v] : meta->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "audio", "text", "created_at"}));
    EXPECT_EQ((*meta)["created_at"], saved->createdAt);
    // 19 is the length of a time such as "2024-01-01 00:00:00", the form the listing test uses.
    EXPECT_EQ(saved->createdAt.size(), 19u);

    // Saving again from the stored copy keeps its bytes.
    auto again = voice_library_save({"demo", saved->audioPath, "new"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read(dir / "audio.mp3"), "mp3 bytes");
    EXPECT_EQ(read(dir / "text.txt"), "new");
}

TEST_F(VoiceLibrary, FolderAndExtension) {
    struct Case {
        const char* name;
        const char* source;
        const char* want;  // relative to the library
    };
    // Sources without a usable extension ("noext", "trailing.", ".flac") fall back to wav.
    // Otherwise only the last extension counts and its case is kept, so "c.tar.WAV" gives
    // audio.WAV. On the folder side a blank name becomes "_" and the slash in "a/b" becomes an
    // underscore.
    const Case cases[] = {
        {"plain", "noext", "plain/audio.wav"},
        {"dot", "trailing.", "dot/audio.wav"},
        {"hidden", ".flac", "hidden/audio.wav"},
        {"   ", "b.ogg", "_/audio.ogg"},
        {"a/b", "c.tar.WAV", "a_b/audio.WAV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = voice_library_save({c.name, recording(c.source).string(), "t"});
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->audioPath, (lib / c.want).string());
        EXPECT_TRUE(fs::is_regular_file(lib / c.want));
    }
}

TEST_F(VoiceLibrary, SaveRefusals) {
    const std::string missing = (home.root() / "none.wav").string();
    EXPECT_EQ(voice_library_save({"v", missing, ""}).error(), "参考音频不存在: " + missing);

    // This folder holds onnx_25 and a meta.json without "audio". The save must refuse it and leave
    // the existing meta.json unchanged.
    fs::create_directories(lib / "trained" / "onnx_25");
    vx::testing::write_file(lib / "trained" / "meta.json", R"({"steps":3})");
    EXPECT_EQ(voice_library_save({"trained", recording("a.wav").string(), ""}).error(),
              "音色「trained」是训练音色，不能覆盖");
    EXPECT_EQ(read(lib / "trained" / "meta.json"), R"({"steps":3})");
}

TEST_F(VoiceLibrary, ListShowsSavedVoicesNewestFirst) {
    auto none = voice_library_list();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Writing meta.json directly lets the test fix created_at. Real saves record whole seconds, so
    // two quick ones could tie and leave the order open.
    auto meta = [&](const std::string& name, const std::string& body) {
        fs::create_directories(lib / name);
        vx::testing::write_file(lib / name / "meta.json", body);
    };
    meta("old", R"({"audio":"/o.wav","created_at":"2024-01-01 00:00:00"})");
    meta("new", R"({"audio":"/n.wav","text":"t","created_at":"2025-01-01 00:00:00"})");
    // From here on come entries the list must leave out: a meta.json without audio, a folder
    // without meta.json, and a plain file lying in the library.
    meta("noaudio", R"({"text":"t"})");
    fs::create_directories(lib / "empty" / "onnx_25");
    vx::testing::write_file(lib / "file.json", "{}");
    auto list = voice_library_list();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], (records::VoiceLibraryEntry{"new", "/n.wav", "t", "2025-01-01 00:00:00"}));
    EXPECT_EQ((*list)[1].name, "old");
}

TEST_F(VoiceLibrary, DeleteRemovesAnyVoiceFolder) {
    EXPECT_EQ(voice_library_delete("nobody").error(), "音色不存在: nobody");
    // The folder is created as a_b but deleted as "a/b", which shows that delete cleans the name
    // the same way as save. It has no meta.json, so delete does not depend on one.
    fs::create_directories(lib / "a_b" / "onnx_25");
    ASSERT_TRUE(voice_library_delete("a/b"));
    EXPECT_FALSE(fs::exists(lib / "a_b"));
}

TEST_F(VoiceLibrary, SetDefaultWritesBothSettings) {
    vx::kernel::Kernel kernel;
    ASSERT_TRUE(kernel.init());
    auto db = *kernel.db();
    // The "-" fallback tells a setting that was never written from one holding an empty text.
    auto settings = [&] {
        return std::pair{vx::kernel::setting_or_default(db, "cosyvoice3.referenceAudio", "-"),
                         vx::kernel::setting_or_default(db, "cosyvoice3.referenceText", "-")};
    };
    EXPECT_EQ(voice_library_set_default(kernel, "ghost").error(), "音色不存在: ghost");
    EXPECT_EQ(settings(), (std::pair<std::string, std::string>{"-", "-"}));

    auto saved = voice_library_save({"demo", recording("a.wav").string(), "你好"});
    ASSERT_TRUE(saved);
    auto chosen = voice_library_set_default(kernel, "demo");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, *saved);
    EXPECT_EQ(settings(), (std::pair<std::string, std::string>{saved->audioPath, "你好"}));

    // This kernel never had init() called, so the call must report the absent database.
    vx::kernel::Kernel closed;
    EXPECT_EQ(voice_library_set_default(closed, "demo").error(), "Database not available");
}

}  // namespace
}  // namespace vx::app::train
