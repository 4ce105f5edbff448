// The kernel configuration: the built-in TOML text, parsed and flattened into
// dotted keys ("db.path") with text values (numbers in their TOML notation,
// "1024", "1.0"). Read-only after initialisation; no lock of its own (it lives
// in the kernel core behind the core lock).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vx::kernel {

// The built-in default configuration text.
extern const std::string_view DEFAULT_CONFIG_TOML;

// The parsed TOML document, kept opaque so that includers do not pull in toml++.
struct ConfigDocument;

struct Config {
    std::shared_ptr<const ConfigDocument> document;
    std::unordered_map<std::string, std::string> entries;
};

// DEFAULT_CONFIG_TOML parsed and flattened (an empty map if it did not parse).
Config default_config();

// Replaces the whole configuration with the file's contents (defaults are not
// merged). On failure `config` is unchanged and the text says why.
std::expected<void, std::string> load_config_file(Config& config, const std::filesystem::path& path);

// Flattens a TOML text (tests and tools; the same rules as the file loader).
std::expected<Config, std::string> config_from_toml(std::string_view text);

// The value under exactly `key`, or nothing.
std::optional<std::string> config_get(const Config& config, std::string_view key);

}  // namespace vx::kernel
