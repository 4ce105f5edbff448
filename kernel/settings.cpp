// Settings commands and their shared operations over the `settings` table.
// The API key is sealed by the platform secret store before it is written and
// opened after it is read; it is never logged.
#include "vx/kernel/settings.h"

#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/log.h"
#include "vx/secret_store.h"

#include <fmt/format.h>

namespace vx::kernel {

namespace {
// Maps the settings record onto three rows of a key-value table and offers single-key reads and
// writes beside it. Each operation takes the database handle from the kernel first and fails if
// there is none. Loading replaces absent values with defaults and opens the API key; saving seals
// the key and then upserts row by row. The commands wrap these operations, turning results into
// JSON and a successful write into null.
constexpr std::string_view kApiKey = "llm_api_key";
constexpr std::string_view kModel = "llm_model";
constexpr std::string_view kBaseUrl = "llm_base_url";

// Returns the rows rather than one string, so callers can tell a missing key (no rows) from a
// failed query (an error).
std::expected<std::vector<std::string>, std::string> read_setting(const Db& db, std::string_view key) {
    return db_query<std::string>(db, sql::kSettingValue, {std::string(key)}, text_from_row);
}
}  // namespace

std::expected<void, std::string> upsert_setting(const Db& db, std::string_view key, std::string_view value) {
    auto done = db_execute(db, sql::kSettingUpsert, {std::string(key), std::string(value)});
    if (!done) return std::unexpected(fmt::format(msg::kFailedToSaveSetting, done.error()));
    return {};
}

std::expected<void, std::string> set_setting(const Kernel& kernel, std::string_view key, std::string_view value) {
    auto db = kernel.db();
    if (!db) return std::unexpected(std::string(msg::kDatabaseNotAvailable));
    return upsert_setting(*db, key, value);
}

// The fallback covers both a missing row and a failed query. A stored empty string is a value and
// is returned as it is, so saving an empty llm_model does not bring back deepseek-chat.
std::string setting_or_default(const Db& db, std::string_view key, std::string_view fallback) {
    auto rows = read_setting(db, key);
    if (rows && !rows->empty()) return std::move(rows->front());
    return std::string(fallback);
}

// Fails only when there is no database; each value that cannot be read falls back on its own. With
// an empty table the result is an empty key, deepseek-chat and the default base URL.
std::expected<AppSettings, std::string> load_app_settings(const Kernel& kernel) {
    auto db = kernel.db();
    if (!db) return std::unexpected(std::string(msg::kDatabaseNotAvailable));
    AppSettings s;
    std::string stored_key = setting_or_default(*db, kApiKey, "");
    s.llm_model = setting_or_default(*db, kModel, kDefaultLlmModel);
    s.llm_base_url = setting_or_default(*db, kBaseUrl, kDefaultLlmBaseUrl);
    // A value that does not open (another user's key) counts as a failed read.
    auto plain = vx::secret::unprotect(stored_key);
    s.llm_api_key = plain ? std::move(*plain) : std::string();
    return s;
}

std::expected<void, std::string> save_app_settings(const Kernel& kernel, const AppSettings& settings) {
    auto db = kernel.db();
    if (!db) return std::unexpected(std::string(msg::kDatabaseNotAvailable));
    // Sealing comes before the first write, so a failure here leaves all three rows as they were.
    auto sealed = vx::secret::protect(settings.llm_api_key);
    if (!sealed) return std::unexpected(fmt::format(msg::kFailedToSaveSetting, sealed.error()));
    // The three upserts are separate statements in a fixed order, and the first failure returns at
    // once. If the model write fails, the new key is already stored while the old model and base
    // URL remain, and the update is not logged.
    if (auto ok = upsert_setting(*db, kApiKey, *sealed); !ok) return ok;
    if (auto ok = upsert_setting(*db, kModel, settings.llm_model); !ok) return ok;
    if (auto ok = upsert_setting(*db, kBaseUrl, settings.llm_base_url); !ok) return ok;
    VX_INFO(msg::kTargetSettings, msg::kSettingsUpdated);
    return {};
}

std::expected<AppSettings, std::string> app_settings_from_value(const Json& value) {
    return vx::from_json_value<AppSettings>(value);
}

Json app_settings_to_json(const AppSettings& s) { return vx::to_json_value(s); }

Json optional_string_to_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

namespace commands {

std::expected<Json, std::string> get_setting(const Kernel& kernel, const std::string& key) {
    auto db = kernel.db();
    if (!db) return std::unexpected(std::string(msg::kDatabaseNotAvailable));
    auto rows = read_setting(*db, key);
    if (!rows) return std::unexpected(fmt::format(msg::kFailedToReadSetting, rows.error()));
    // A key with no row replies null, while a stored empty string replies "".
    return optional_string_to_json(rows->empty() ? std::nullopt : std::optional(rows->front()));
}

std::expected<Json, std::string> set_setting(const Kernel& kernel, const std::string& key, const std::string& value) {
    // The full name is needed: unqualified, the call would choose this command itself, an exact
    // match for the std::string arguments, and recurse without end.
    if (auto ok = vx::kernel::set_setting(kernel, key, value); !ok) return std::unexpected(ok.error());
    return Json(nullptr);
}

std::expected<Json, std::string> get_settings(const Kernel& kernel) {
    auto s = load_app_settings(kernel);
    if (!s) return std::unexpected(s.error());
    return app_settings_to_json(*s);
}

std::expected<Json, std::string> update_settings(const Kernel& kernel, const AppSettings& settings) {
    if (auto ok = save_app_settings(kernel, settings); !ok) return std::unexpected(ok.error());
    return Json(nullptr);
}

}  // namespace commands

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(AppSettings)

}  // namespace vx::kernel
