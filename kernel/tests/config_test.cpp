// The configuration: the built-in defaults, the flattening rules (TOML
// notation of non-string values) and loading a replacement file.
#include "vx/kernel/config.h"
#include "vx/kernel/kernel.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vx::kernel;

// Pairs each key with the wanted result, where nullopt means no such entry and "" means an entry
// with an empty value; llm.api_key and prompt.worker_path show the difference. Lookup is by exact
// key: changed case, surrounding spaces and a bare section name such as "db" find nothing.
TEST(Config, DefaultLookups) {
    Config c = default_config();
    // Pins the size of the default set. Adding or removing a default changes this number and the
    // one in FailedLoadKeepsEverything.
    EXPECT_EQ(c.entries.size(), 26u);
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"db.path", "~/.vexlume/data.db"},
        {"app.name", "Vexlume Studio"},
        {"app.data_dir", "~/.vexlume"},
        {"image.width", "1024"},
        {"image.cfg_scale", "1.0"},
        {"tts.speed", "1.0"},
        {"pipeline.max_retries", "3"},
        {"llm.api_key", ""},  // present and empty
        {"llm.base_url", "https://api.deepseek.com/v1"},
        {"flow.plugin_manifests", ""},
        {"app", std::nullopt},
        {"db", std::nullopt},
        {"DB.PATH", std::nullopt},
        {" db.path", std::nullopt},
        {"db.path ", std::nullopt},
        {"", std::nullopt},
        {"prompt.worker_path", std::nullopt},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(config_get(c, key), want) << key;
}

// Strings are stored without quotes, other values in TOML notation. Floats stay recognisable as
// floats and are written without an exponent: 1e21 becomes a 1 with 21 zeros and ".0", and 5e-5
// becomes 0.00005. Tables only lend their names to dotted keys, so [a.b] with c yields "a.b.c" but
// no "a.b", and [empty] leaves no trace.
TEST(Config, FlatteningNotation) {
    auto c = config_from_toml(
        "top = true\n"
        "big = 1e21\n"
        "small = 0.75\n"
        "tiny = 5e-5\n"
        "neg = -3\n"
        "ninf = -inf\n"
        "nan = nan\n"
        "arr = [\"a\", \"b\"]\n"
        "mixed = [1, 2.0, { x = 1 }]\n"
        "date = 1979-05-27T07:32:00Z\n"
        "\"dotted.key\" = \"q\"\n"
        "[a.b]\n"
        "c = 1\n"
        "[empty]\n");
    ASSERT_TRUE(c) << c.error();
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"top", "true"},        {"big", "1000000000000000000000.0"},
        {"small", "0.75"},      {"tiny", "0.00005"},
        {"neg", "-3"},          {"ninf", "-inf"},
        {"nan", "nan"},         {"arr", R"(["a", "b"])"},
        {"mixed", "[1, 2.0, { x = 1 }]"},
        {"date", "1979-05-27T07:32:00Z"},
        {"dotted.key", "q"},    {"a.b.c", "1"},
        {"a.b", std::nullopt},  {"empty", std::nullopt},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(config_get(*c, key), want) << key;
}

// A load replaces the entries instead of merging them: after a file that holds only db.path, the
// default app.name is gone.
TEST(Config, LoadFileReplacesDefaults) {
    vx::testing::TestHome home;
    auto file = home.root() / "only-db.toml";
    vx::testing::write_file(file, "[db]\npath = \"/tmp/x y/data.db\"\n");
    Config c = default_config();
    ASSERT_TRUE(load_config_file(c, file));
    EXPECT_EQ(config_get(c, "db.path"), "/tmp/x y/data.db");
    EXPECT_EQ(config_get(c, "app.name"), std::nullopt);
    EXPECT_EQ(c.entries.size(), 1u);

    // A valid file without values still counts as a successful load and empties the configuration.
    vx::testing::write_file(file, "[only]\n");
    ASSERT_TRUE(load_config_file(c, file));
    EXPECT_TRUE(c.entries.empty());
}

TEST(Config, FailedLoadKeepsEverything) {
    vx::testing::TestHome home;
    auto bad = home.root() / "bad.toml";
    // The table header is never closed, which makes this a syntax error.
    vx::testing::write_file(bad, "[db\npath = 1\n");
    auto latin1 = home.root() / "latin1.toml";
    // A lone 0xE9 byte is not valid UTF-8, which TOML requires.
    vx::testing::write_file(latin1, "a = \"\xe9\"\n");
    for (const auto& path : {home.root() / "missing.toml", bad, latin1}) {
        // Each path starts from fresh defaults, so one failed load cannot hide the damage of
        // another.
        Config c = default_config();
        auto r = load_config_file(c, path);
        ASSERT_FALSE(r) << path;
        EXPECT_FALSE(r.error().empty());
        EXPECT_EQ(c.entries.size(), 26u);
    }
}

TEST(Config, KernelInitWithMissingFileFailsWithoutDatabase) {
    vx::testing::TestHome home;
    Kernel k;
    auto r = k.init(home.root() / "missing.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KernelError::Kind::Config);
    EXPECT_EQ(r.error().display(), "Configuration: Failed to load config: No such file or directory");
    EXPECT_FALSE(k.db());
    // The configuration is read before the database is opened, so a failed load must not leave
    // even the folder behind.
    EXPECT_FALSE(std::filesystem::exists(home.home() / ".vexlume"));
    EXPECT_EQ(k.config_value("db.path"), "~/.vexlume/data.db");
}

TEST(Config, KernelInitWithoutDbPathUsesExecutableFolder) {
    vx::testing::TestHome home;
    auto file = home.root() / "nodb.toml";
    vx::testing::write_file(file, "[app]\nname = \"x\"\n");
    std::error_code ec;
    auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    auto expected = exe_dir / ".vexlume" / "data.db";
    // Noted before init, because the expected folder lies beside the test binary and outside the
    // temporary home. Only a folder that this test made is removed at the end.
    bool existed = std::filesystem::exists(expected.parent_path());
    Kernel k;
    ASSERT_TRUE(k.init(file));
    EXPECT_TRUE(std::filesystem::exists(expected));
    if (!existed) std::filesystem::remove_all(expected.parent_path(), ec);
}

// An empty db.path differs from a missing one: it selects SQLite's temporary database. The insert
// shows that the schema is created there as well.
TEST(Config, KernelInitWithEmptyDbPathOpensTemporaryDatabase) {
    vx::testing::TestHome home;
    auto file = home.root() / "empty-db.toml";
    vx::testing::write_file(file, "[db]\npath = \"\"\n");
    Kernel k;
    ASSERT_TRUE(k.init(file));
    ASSERT_TRUE(k.db());
    EXPECT_TRUE(db_execute(*k.db(), "INSERT INTO settings VALUES ('a', 'b')"));
    EXPECT_FALSE(std::filesystem::exists(home.home() / ".vexlume"));
}
