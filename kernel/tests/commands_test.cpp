// The settings, data-home and kernel-information commands against a real
// kernel database in a temporary home.
#include "vx/kernel/data_home.h"
#include "vx/kernel/kernel_info.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/kernel/settings.h"
#include "vx/paths.h"
#include "vx/secret_store.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace vx::kernel;
using vx::Json;
namespace fs = std::filesystem;

namespace {

// Runs the commands against a database opened by a real kernel and checks their replies, the rows
// they leave and what they log. Each test gets a fresh fixture whose members initialise in
// declaration order: the temporary home and log capture exist before the kernel, and the db
// member's initialiser calls init before copying the handle. Tests write through the commands,
// then use that handle to look at the raw rows or to break the table on purpose. Cases that need a
// kernel without a database use plain TEST and build their own.
struct Commands : ::testing::Test {
    vx::testing::TestHome home;
    vx::testing::LogCapture log;
    Kernel kernel;
    Db db = [this] {
        EXPECT_TRUE(kernel.init());
        return *kernel.db();
    }();

    // Reads the row directly, without the opening and defaults of get_settings, so a test sees
    // what is really in the table.
    std::optional<std::string> stored(const std::string& key) {
        auto rows = db_query<std::string>(db, sql::kSettingValue, {key}, text_from_row);
        EXPECT_TRUE(rows);
        return rows && !rows->empty() ? std::optional(rows->front()) : std::nullopt;
    }
    std::int64_t setting_rows() {
        auto n = db_query<std::int64_t>(db, "SELECT COUNT(*) FROM settings", {}, count_from_row);
        // A failed count gives -1, which cannot equal a real number of rows.
        return n ? n->front() : -1;
    }
};

}  // namespace

TEST_F(Commands, SingleKeySettings) {
    // An expected equals a plain value only when it holds one, so this checks success and the null
    // reply together.
    EXPECT_EQ(commands::get_setting(kernel, "never"), Json(nullptr));
    EXPECT_EQ(commands::set_setting(kernel, "empty", ""), Json(nullptr));
    EXPECT_EQ(commands::get_setting(kernel, "empty"), Json(""));
    ASSERT_TRUE(commands::set_setting(kernel, "k", "one"));
    ASSERT_TRUE(commands::set_setting(kernel, "k", "two"));
    EXPECT_EQ(commands::get_setting(kernel, "k"), Json("two"));
    ASSERT_TRUE(commands::set_setting(kernel, "", "any key goes"));
    EXPECT_EQ(commands::get_setting(kernel, ""), Json("any key goes"));
    // Three keys were written: "empty", "k" and the empty key. The second write to "k" replaced
    // its row instead of adding one.
    EXPECT_EQ(setting_rows(), 3);
}

TEST_F(Commands, AppSettingsDefaultsWriteNothing) {
    auto reply = commands::get_settings(kernel);
    ASSERT_TRUE(reply) << reply.error();
    // Compared as text, so the order of the keys is checked as well as their values.
    EXPECT_EQ(vx::json::write(*reply),
              R"({"llm_api_key":"","llm_model":"deepseek-chat","llm_base_url":"https://api.deepseek.com/v1"})");
    // Reading filled in the defaults without storing them.
    EXPECT_EQ(setting_rows(), 0);
}

TEST_F(Commands, ApiKeyIsProtectedAtRestAndReadsBackExactly) {
    // Quotes, a space and non-ASCII characters show that the key survives sealing, storage and
    // JSON unchanged. The word "secret" inside it is what the log check below searches for.
    const std::string key = "sk-\"secret\" 密钥";
    ASSERT_TRUE(commands::update_settings(kernel, {key, "", "http://127.0.0.1:1/v1"}));
    auto reply = commands::get_settings(kernel);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["llm_api_key"], key);
    EXPECT_EQ((*reply)["llm_model"], "");  // an empty value does not bring the default back
    EXPECT_EQ((*reply)["llm_base_url"], "http://127.0.0.1:1/v1");

    auto at_rest = stored("llm_api_key");
    ASSERT_TRUE(at_rest);
    EXPECT_NE(*at_rest, key);
    EXPECT_TRUE(vx::secret::is_protected(*at_rest));
    EXPECT_TRUE(log.contains(msg::kSettingsUpdated));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(Commands, PlainKeyFromEarlierVersionReadsUnchangedThenGetsProtected) {
    // The single-key command stores the value as given, so this puts an unsealed key in the table.
    // Loading passes it through unchanged, and the next update_settings replaces it with a sealed
    // one.
    ASSERT_TRUE(commands::set_setting(kernel, "llm_api_key", "sk-plain"));
    auto reply = commands::get_settings(kernel);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["llm_api_key"], "sk-plain");

    ASSERT_TRUE(commands::update_settings(kernel, {"sk-plain", "m", "u"}));
    EXPECT_TRUE(vx::secret::is_protected(*stored("llm_api_key")));
    EXPECT_EQ((*commands::get_settings(kernel))["llm_api_key"], "sk-plain");

    ASSERT_TRUE(commands::update_settings(kernel, {"", "m", "u"}));
    EXPECT_EQ(stored("llm_api_key"), "");  // an empty key is stored empty
}

TEST_F(Commands, KeyThatCannotBeOpenedReadsAsDefault) {
    // The value carries the marker of a protected key but cannot be opened, so loading must give
    // an empty key and still succeed.
    ASSERT_TRUE(commands::set_setting(kernel, "llm_api_key", std::string(vx::secret::kMarker) + "AAAA"));
    auto reply = commands::get_settings(kernel);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["llm_api_key"], "");
}

TEST_F(Commands, FailedSecondWriteKeepsFirstAndLogsNothing) {
    ASSERT_TRUE(commands::update_settings(kernel, {"old-key", "old-model", "old-url"}));
    // The trigger refuses only the llm_model row. Since the key is written before the model and
    // the base URL after it, the expected state is a new key with the old model and old URL.
    ASSERT_TRUE(db_execute(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'llm_model'"
                           " BEGIN SELECT RAISE(ABORT, 'model write refused'); END"));
    // The first update has already logged its success message, so the absence check needs a
    // capture started after it.
    vx::testing::LogCapture fresh_log;
    auto r = commands::update_settings(kernel, {"new-key", "new-model", "new-url"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to save setting: model write refused");
    auto now = commands::get_settings(kernel);
    ASSERT_TRUE(now);
    EXPECT_EQ((*now)["llm_api_key"], "new-key");
    EXPECT_EQ((*now)["llm_model"], "old-model");
    EXPECT_EQ((*now)["llm_base_url"], "old-url");
    EXPECT_FALSE(fresh_log.contains(msg::kSettingsUpdated));
}

// Without init, db() is empty and each command must return before it touches a table. Calling
// error() directly relies on each of them failing.
TEST(CommandsWithoutDatabase, AllFailWithDatabaseNotAvailable) {
    vx::testing::TestHome home;
    Kernel k;  // never initialised
    const std::string want(msg::kDatabaseNotAvailable);
    EXPECT_EQ(commands::get_setting(k, "a").error(), want);
    EXPECT_EQ(commands::set_setting(k, "a", "b").error(), want);
    EXPECT_EQ(commands::get_settings(k).error(), want);
    EXPECT_EQ(commands::update_settings(k, {}).error(), want);
    EXPECT_EQ(commands::set_data_home(k, "/tmp").error(), want);
    EXPECT_EQ(commands::data_home_info(k).error(), want);
}

TEST_F(Commands, SetDataHomeRefusesPathsThatAreNotFull) {
    // Covers relative, backslash, drive-letter and tilde forms. The row count after the loop shows
    // that no refused path was stored.
    for (const char* path : {"data", "./data", "\\Brindlewick", "D:Brindlewick", "D:\\Brindlewick", "~/x"}) {
        auto r = commands::set_data_home(kernel, path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), msg::kNeedFullPath) << path;
    }
    EXPECT_EQ(setting_rows(), 0);
}

TEST_F(Commands, SetDataHomeStoresTrimmedPathAndInfoReportsCustom) {
    auto info = commands::data_home_info(kernel);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["custom"], false);
    // Taken before the change, to show later that storing a new home leaves the one in effect
    // alone.
    const std::string home_in_effect = vx::paths::app_root().string();

    // Neither "new home" nor "deep" exists yet, so the command has to create nested folders, and
    // the space inside the name must survive the trimming.
    auto target = home.root() / "new home" / "deep";
    // The padding mixes a space, a tab, a newline and U+3000, the ideographic space, so trimming
    // has to handle more than ASCII blanks.
    auto r = commands::set_data_home(kernel, " \t" + target.string() + "\u3000\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(stored("data.home"), target.string());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));  // the write test left nothing behind

    info = commands::data_home_info(kernel);
    ASSERT_TRUE(info);
    std::vector<std::string> keys;
    for (auto& [k, _] : info->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"home", "models", "default_home", "custom"}));
    EXPECT_EQ((*info)["custom"], true);
    EXPECT_EQ((*info)["home"], home_in_effect);  // unchanged until the next start
    EXPECT_EQ((*info)["models"], (fs::path(home_in_effect) / "models").string());
    EXPECT_EQ((*info)["default_home"], vx::paths::default_home_dir().string());

    // A blank path clears the choice: the row stays but holds an empty string, and custom turns
    // false again.
    for (const char* blank : {"", "   "}) {
        ASSERT_TRUE(commands::set_data_home(kernel, blank));
        EXPECT_EQ(stored("data.home"), "");
        EXPECT_EQ((*commands::data_home_info(kernel))["custom"], false);
    }
    // Written through the single-key command, which does not trim, so data_home_info itself has to
    // treat a value of only spaces as unset.
    ASSERT_TRUE(commands::set_setting(kernel, "data.home", "  "));
    EXPECT_EQ((*commands::data_home_info(kernel))["custom"], false);
}

TEST_F(Commands, SetDataHomeFolderFailures) {
    // A good path is stored first, so the last check can show that the failed attempts did not
    // replace it.
    ASSERT_TRUE(commands::set_data_home(kernel, (home.root() / "kept").string()));
    auto file = home.root() / "a-file";
    vx::testing::write_file(file, "x");
    auto r = commands::set_data_home(kernel, file.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法创建目录：")) << r.error();
    // The message must be longer than its prefix, meaning that a reason follows it.
    EXPECT_GT(r.error().size(), std::string("无法创建目录：").size());

    if (::geteuid() != 0) {  // root writes anywhere
        auto ro = home.root() / "read-only";
        fs::create_directories(ro);
        // The folder exists and can be entered but not written to, so the failure comes from the
        // write test and not from creating the folder.
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        auto denied = commands::set_data_home(kernel, ro.string());
        // Permissions are restored before the ASSERT, which would leave the test early on failure.
        fs::permissions(ro, fs::perms::owner_all);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error(), "该目录不可写：Permission denied");
    }
    EXPECT_EQ(stored("data.home"), (home.root() / "kept").string());
}

TEST_F(Commands, WriteTestNeverFollowsPlantedFiles) {
    auto dir = home.root() / "chosen";
    auto outside = home.root() / "outside.txt";
    vx::testing::write_file(outside, "precious");
    fs::create_directories(dir);
    // Existing entries with names like the write test's own must be neither written through nor
    // removed: the link's target keeps "precious" and the plain file keeps "other".
    fs::create_symlink(outside, dir / ".write-test");
    vx::testing::write_file(dir / ".write-test-1-0-00000000", "other");
    ASSERT_TRUE(commands::set_data_home(kernel, dir.string()));
    EXPECT_EQ(vx::testing::read_file(outside), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / ".write-test"));
    EXPECT_EQ(vx::testing::read_file(dir / ".write-test-1-0-00000000"), "other");
    // Only the link and the plain file remain, so the write test removed what it created.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(Commands, GetConfig) {
    // The fixture calls init without a config file, so these are the built-in values. Keys match
    // exactly and by case: "DB.PATH" finds nothing, nor does "image", which is only the first part
    // of a longer key. A key set to an empty string replies "", not null.
    const std::pair<const char*, Json> cases[] = {
        {"db.path", "~/.vexlume/data.db"},
        {"image.width", "1024"},  // a string, not a number
        {"llm.api_key", ""},
        {"image", nullptr},
        {"DB.PATH", nullptr},
        {"", nullptr},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(*commands::get_config(kernel, key), want) << key;
}

TEST(KernelInfo, PluginObjectKeysInOrder) {
    PluginInfo info{"plugin-x", "X", "0.1.0", "d", true};
    EXPECT_EQ(vx::json::write(vx::to_json_value(info)),
              R"({"id":"plugin-x","name":"X","version":"0.1.0","description":"d","loaded":true})");
    // Listing plugins needs no database, so an uninitialised kernel replies with an empty array.
    Kernel k;
    EXPECT_EQ(*commands::get_plugins(k), Json::array());
}

TEST_F(Commands, BrokenTableFailuresPerCommand) {
    // Stored before the table is dropped, so custom being false at the end comes from the failed
    // read and not from a home that was never set.
    ASSERT_TRUE(commands::set_setting(kernel, "data.home", "/somewhere"));
    ASSERT_TRUE(db_execute(db, "DROP TABLE settings"));
    auto read = commands::get_setting(kernel, "k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to read setting: no such table: settings");
    auto write = commands::set_setting(kernel, "k", "v");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "Failed to save setting: no such table: settings");
    // The path itself is usable, so the error reported is that of storing it.
    auto home_write = commands::set_data_home(kernel, (home.root() / "h").string());
    ASSERT_FALSE(home_write);
    EXPECT_EQ(home_write.error(), "Failed to save setting: no such table: settings");
    // Reads inside get_settings and data_home_info fall back instead of failing.
    auto settings = commands::get_settings(kernel);
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["llm_model"], "deepseek-chat");
    auto info = commands::data_home_info(kernel);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["custom"], false);
}
