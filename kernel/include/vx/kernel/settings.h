// Settings of the kernel database's `settings` table: the single-key commands,
// the chat-completions settings record with its defaults (applied on read,
// never written) and the API key kept protected at rest. Commands return the
// reply value or the failure text the front end shows.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/record.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vx::kernel {

inline constexpr std::string_view kDefaultLlmModel = "deepseek-chat";
inline constexpr std::string_view kDefaultLlmBaseUrl = "https://api.deepseek.com/v1";

// Read from the front end with all three keys required (null refused), written
// back with all three, in this order.
struct AppSettings {
    std::string llm_api_key;
    std::string llm_model{kDefaultLlmModel};
    std::string llm_base_url{kDefaultLlmBaseUrl};
    bool operator==(const AppSettings&) const = default;
};
VX_RECORD(AppSettings,
    vx::field("llm_api_key", &AppSettings::llm_api_key),
    vx::field("llm_model", &AppSettings::llm_model),
    vx::field("llm_base_url", &AppSettings::llm_base_url))
VX_RECORD_EXTERN(AppSettings)

// Shared operations (also used by the MCP tools and the data-home command).
std::expected<void, std::string> set_setting(const Kernel& kernel, std::string_view key, std::string_view value);
std::expected<AppSettings, std::string> load_app_settings(const Kernel& kernel);
std::expected<void, std::string> save_app_settings(const Kernel& kernel, const AppSettings& settings);
std::string setting_or_default(const Db& db, std::string_view key, std::string_view fallback);
std::expected<void, std::string> upsert_setting(const Db& db, std::string_view key, std::string_view value);

// The record's reader and writer: {"llm_api_key","llm_model","llm_base_url"}.
std::expected<AppSettings, std::string> app_settings_from_value(const Json& value);
Json app_settings_to_json(const AppSettings& settings);
// A string or null.
Json optional_string_to_json(const std::optional<std::string>& value);

namespace commands {
std::expected<Json, std::string> get_setting(const Kernel& kernel, const std::string& key);
std::expected<Json, std::string> set_setting(const Kernel& kernel, const std::string& key, const std::string& value);
std::expected<Json, std::string> get_settings(const Kernel& kernel);
std::expected<Json, std::string> update_settings(const Kernel& kernel, const AppSettings& settings);
}  // namespace commands

}  // namespace vx::kernel
