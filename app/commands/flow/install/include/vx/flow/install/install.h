// Plugin installs: the table of running installs (PluginInstalls), the
// request checks, and the background task that fetches a registry plugin (a
// zip over HTTP, checked against its digest, or a local folder), unpacks or
// copies it into a private staging folder, checks its manifest there and
// moves it to plugins/<name> in one rename. Progress and the outcome go out
// on "flow://plugin". Nothing here registers the plugin: the loaders find it.
#pragma once

#include "vx/events/events.h"
#include "vx/flow/downloads/downloads.h"
#include "vx/http_client/http_client.h"
#include "vx/json.h"
#include "vx/records/plugin_records.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vx::app {

// Plugin name -> cancel flag, an entry exactly while that install runs (the
// same table shape as the model downloads'); shared with the running tasks.
struct PluginInstalls {
    static constexpr std::string_view kStateName = "PluginInstalls";
    std::shared_ptr<DownloadTable> table = std::make_shared<DownloadTable>();
};

namespace install {

inline constexpr std::string_view kPluginEvent = "flow://plugin";

// The limits of an install; the defaults are the program's, tests shorten them.
struct InstallParams {
    http_client::Params http;  // user agent "vexlume/{version}", stall limit 120 s
    std::chrono::milliseconds progress_interval{200};
};
InstallParams default_install_params();

// <data home>/plugins, and the install's own folders under <data home>/cache.
std::filesystem::path plugins_dir();
std::filesystem::path downloads_dir();
std::filesystem::path staging_dir();

// Not blank after trimming, not "." or "..", no "/", "\" or ":".
bool valid_plugin_name(std::string_view name);

void emit_plugin_event(AppHandle app, records::PluginInstallProgress progress);

// The request checks against `registry`, in order (unknown name, invalid
// name, an HTTP source without a digest, plugins/<name> present, the same
// name running), then registers the name and starts the task. Returns null;
// a refusal starts and emits nothing.
std::expected<Json, std::string> start_plugin_install(AppHandle app, std::shared_ptr<DownloadTable> installs,
                                                      std::span<const records::RegistryPlugin> registry,
                                                      const std::string& name,
                                                      InstallParams params = default_install_params());

// The task (blocking): its outcome is the final event, after which `name`
// leaves `installs`.
void install_plugin_task(AppHandle app, records::RegistryPlugin entry, std::filesystem::path dest,
                         std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<DownloadTable> installs,
                         std::string name, InstallParams params = default_install_params());

// The file steps of an install. `copy_dir_recursive` follows links and
// refuses a folder met again on its own path (or the target itself).
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& src,
                                                    const std::filesystem::path& dst);
// Unpacks a zip into `dest` and lifts a single wrapping folder.
std::expected<void, std::string> extract_plugin_zip(const std::filesystem::path& zip,
                                                    const std::filesystem::path& dest);
void locate_plugin_manifest(const std::filesystem::path& dest);
// dest/plugin.json read, parsed and checked; the texts say it was rolled back.
std::expected<void, std::string> verify_installed_plugin(const std::filesystem::path& dest);

// The commands.
std::expected<Json, std::string> flow_install_plugin(AppHandle app, PluginInstalls& installs,
                                                     const std::string& name);
bool flow_cancel_plugin_install(PluginInstalls& installs, const std::string& name);

}  // namespace install
}  // namespace vx::app
