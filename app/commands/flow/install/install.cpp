// The install request and its task: the refusals before anything starts,
// then fetch (the resumable download into <data home>/cache/downloads, its
// resumes sent with If-Range so that a changed file starts again, or the copy
// of a local folder) into a fresh staging folder under
// <data home>/cache/plugin-staging, the manifest check there, and the rename
// that never replaces onto plugins/<name>. A failure removes the staging
// folder; leftovers of a crashed install of the same name go at the next one.
#include "vx/flow/install/install.h"

#include "vx/data_layout.h"
#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/flow/downloads/sha256.h"
#include "vx/flow/install/install_messages.h"
#include "vx/flow/plugins/plugin_registry.h"
#include "vx/http_client/part_fetch.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/private_dir.h"
#include "vx/record.h"
#include "vx/shell/version.h"

#include <fmt/format.h>

#include <algorithm>

namespace vx::app::install {
namespace {

namespace fs = std::filesystem;
using records::PluginInstallProgress;
namespace phase = records::install_phase;

// Decides between download and folder copy. The match is case-sensitive, and a source it does not
// match is taken as a folder path.
bool is_http(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// A blank digest counts as none, so "  " is refused just like a missing field. The value is
// returned as written, not trimmed.
std::optional<std::string> expected_digest(const records::RegistryPlugin& entry) {
    if (!entry.sha256 || paths::trim_white_space(*entry.sha256).empty()) return std::nullopt;
    return *entry.sha256;
}

// One object serves one run. run() emits the phases up to "done" itself but only returns its
// failures; install_plugin_task turns those into the final event.
class Install {
public:
    Install(AppHandle app, records::RegistryPlugin entry, fs::path dest, std::shared_ptr<std::atomic<bool>> cancel,
            std::string name, InstallParams params)
        : app_(app), entry_(std::move(entry)), dest_(std::move(dest)), cancel_(std::move(cancel)),
          name_(std::move(name)), params_(std::move(params)) {}

    std::expected<void, std::string> run();
    // Phases that have no byte counts leave both numbers at 0.
    void emit(std::string_view ph, uint64_t downloaded = 0, uint64_t total = 0,
              std::optional<std::string> message = std::nullopt) const {
        emit_plugin_event(app_, PluginInstallProgress{name_, std::string(ph), downloaded, total, std::move(message)});
    }
    bool cancelled() const { return cancel_->load(); }

private:
    std::expected<void, std::string> fetch_zip(const fs::path& staging);
    std::expected<void, std::string> download(const fs::path& zip);

    AppHandle app_;
    records::RegistryPlugin entry_;
    fs::path dest_;
    // The same flag object sits in the table of running installs, which is how a cancel request
    // reaches this run.
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::string name_;
    InstallParams params_;
};

// Clears leftovers of earlier installs of this name, then makes a new private folder. The table
// lets one install per name run, so a leftover found here belongs to no other task of that table.
std::expected<PrivateDir, std::string> fresh_staging(const std::string& name) {
    const fs::path root = staging_dir();
    if (auto made = vx::ensure_private_dir(root); !made) return std::unexpected(fmt::format(msg::kCreateDirFailed, made.error()));
    const std::string prefix = name + ".";
    std::error_code ec;
    // A failed scan simply ends the clean-up, and a removal error goes to its own code so that it
    // does not stop the loop.
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        std::error_code rm;
        // A bare prefix test would not do: for a plugin "a" the prefix "a." also begins the
        // folders of a plugin "a.b".
        if (PrivateDir::is_name_for(leaf, prefix)) fs::remove_all(it->path(), rm);
    }
    auto dir = PrivateDir::create(root, prefix);
    if (!dir) return std::unexpected(fmt::format(msg::kCreateDirFailed, dir.error()));
    return dir;
}

// The order matters: the source is brought into staging, checked there, and only then renamed, so
// plugins/<name> never shows a half-copied or refused plugin. Each early return drops the staging
// guard, and the folder goes with it.
std::expected<void, std::string> Install::run() {
    std::error_code ec;
    vx::paths::create_dirs(dest_.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreatePluginsFailed, ec.message()));
    auto staging = fresh_staging(name_);
    if (!staging) return std::unexpected(staging.error());

    if (is_http(entry_.url)) {
        if (auto r = fetch_zip(staging->path()); !r) return r;
    } else {
        // A local source has no digest check and no start or progress events; it goes straight to
        // "extracting".
        const fs::path src = paths::in_data_home(entry_.url);
        if (!fs::is_directory(src, ec)) return std::unexpected(fmt::format(msg::kLocalNotDir, src.string()));
        emit(phase::extracting);
        if (auto r = copy_dir_recursive(src, staging->path()); !r) return r;
    }
    if (auto r = verify_installed_plugin(staging->path()); !r) return r;
    // The folder was absent when the request was checked, but it may have appeared during a long
    // download, so the rename itself refuses an existing target.
    if (auto moved = vx::rename_no_replace(staging->path(), dest_); !moved) {
        if (moved.error() == std::errc::file_exists) return std::unexpected(fmt::format(msg::kExists, entry_.name));
        return std::unexpected(fmt::format(msg::kRenameFailed, dest_.string(), moved.error().message()));
    }
    // The folder now lives at its destination, so the guard must give up the old path before it
    // goes out of scope.
    staging->release();
    emit(phase::done, 0, 0, std::string(records::plugin_text::install_done));
    return {};
}

std::expected<void, std::string> Install::fetch_zip(const fs::path& staging) {
    // Downloaded code runs: without a digest it is not fetched at all.
    auto digest = expected_digest(entry_);
    // The request check refuses this too, but install_plugin_task can be called without it.
    if (!digest) return std::unexpected(fmt::format(msg::kNoDigest, entry_.name));
    if (auto made = vx::ensure_private_dir(downloads_dir()); !made)
        return std::unexpected(fmt::format(msg::kCreateDirFailed, made.error()));
    // The name depends only on the plugin, so a retry finds the partial file of the attempt before
    // it.
    const fs::path zip = downloads_dir() / fmt::format("vexlume-plugin-{}.zip", name_);
    if (auto r = download(zip); !r) return r;

    emit(phase::verifying);
    auto got = downloads::sha256_file(zip);
    if (!got) return std::unexpected(got.error());
    std::error_code ec;
    if (!downloads::same_digest(*got, *digest)) {
        // Removed so that the next attempt downloads again instead of meeting the same bad bytes.
        fs::remove(zip, ec);
        return std::unexpected(fmt::format(msg::kDigestMismatch, *digest, *got));
    }
    emit(phase::extracting);
    auto unpacked = extract_plugin_zip(zip, staging);
    // The zip goes whether or not unpacking worked. A removal error is ignored, and the result
    // returned is that of the unpacking.
    fs::remove(zip, ec);
    return unpacked;
}

// Hands the transfer to fetch_to_part and maps its callbacks to plugin events. The entries of
// `texts` are positional: plugin name, address, then the three templates.
std::expected<void, std::string> Install::download(const fs::path& zip) {
    auto [part, validator] = http_client::part_files(zip);
    const http_client::PartFetch fetch{
        .url = entry_.url,
        .target = zip,
        .part = std::move(part),
        .validator = std::move(validator),
        .http = params_.http,
        .progress_interval = params_.progress_interval,
        .texts = {name_, entry_.url, msg::kCancelled, msg::kStalled, msg::kIncomplete}};
    http_client::PartEvents events;
    events.cancelled = [&] { return cancelled(); };
    events.start = [&](uint64_t downloaded, uint64_t total) { emit(phase::start, downloaded, total); };
    events.progress = [&](uint64_t downloaded, uint64_t total) { emit(phase::progress, downloaded, total); };
    // A .part that already holds the whole package is finished from (the digest decides).
    events.complete = [&](uint64_t size, bool from_part) -> std::expected<void, http_client::PartFailure> {
        // Gives listeners their byte counts when the file was already whole: a complete part of
        // 5000 bytes reports start with 5000 of 5000.
        if (from_part) emit(phase::start, size, size);
        return {};
    };
    auto done = http_client::fetch_to_part(fetch, events);
    if (!done) return std::unexpected(std::move(done.error().text));
    return {};
}

}  // namespace

InstallParams default_install_params() {
    InstallParams p;
    p.http.user_agent = fmt::format("vexlume/{}", kVersion);
    return p;
}

fs::path plugins_dir() { return layout::path_of(layout::Place::plugins); }
fs::path downloads_dir() { return layout::path_of(layout::Place::cache) / "downloads"; }
fs::path staging_dir() { return layout::path_of(layout::Place::cache) / "plugin-staging"; }

// The name becomes a folder under plugins/ and part of the zip and staging names, so it must stay
// a single path component. "a/b" and "c:d" are refused, "a..b" passes.
bool valid_plugin_name(std::string_view name) {
    const std::string_view t = paths::trim_white_space(name);
    return !t.empty() && t != "." && t != ".." && t.find_first_of("/\\:") == std::string_view::npos;
}

// A lost event must not change the install. The task sends its final event outside its try block,
// so an exception escaping here would skip the step that takes the name out of the table.
void emit_plugin_event(AppHandle app, records::PluginInstallProgress progress) {
    try {
        app.emit(kPluginEvent, vx::to_json_value(progress));
    } catch (const std::exception& e) {
        VX_WARN("vexlume::install", "plugin event not sent: {}", e.what());
    }
}

std::expected<Json, std::string> start_plugin_install(AppHandle app, std::shared_ptr<DownloadTable> installs,
                                                      std::span<const records::RegistryPlugin> registry,
                                                      const std::string& name, InstallParams params) {
    const std::string_view wanted = paths::trim_white_space(name);
    // Only the request is trimmed; registry names are compared as written. From here on the
    // entry's own name is used, not the caller's text.
    auto it = std::find_if(registry.begin(), registry.end(), [&](const auto& e) { return e.name == wanted; });
    if (it == registry.end()) return std::unexpected(fmt::format(msg::kNotInRegistry, name, name));
    const records::RegistryPlugin& entry = *it;
    if (!valid_plugin_name(entry.name)) return std::unexpected(fmt::format(msg::kBadName, entry.name));
    if (is_http(entry.url) && !expected_digest(entry)) return std::unexpected(fmt::format(msg::kNoDigest, entry.name));
    fs::path dest = plugins_dir() / entry.name;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as present. A status
    // that cannot be read is not `not_found` either, and refuses the install.
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found)
        return std::unexpected(fmt::format(msg::kExists, entry.name));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(installs->mutex);
        // emplace tests and registers in one step under the lock, so of two simultaneous requests
        // for a name just one starts a task.
        if (!installs->running.emplace(entry.name, cancel).second)
            return std::unexpected(fmt::format(msg::kRunning, entry.name));
    }
    // `entry` refers into `registry`, but the capture copies the record, so the task does not
    // depend on how long the caller keeps the span. The lambda is mutable so that it can move its
    // captures on.
    spawn_background("plugin-install", [app, entry, dest = std::move(dest), cancel, installs,
                                        params = std::move(params)]() mutable {
        install_plugin_task(app, entry, std::move(dest), cancel, std::move(installs), entry.name, std::move(params));
    });
    // Null means the task was started; how it ended is told by the events.
    return Json(nullptr);
}

void install_plugin_task(AppHandle app, records::RegistryPlugin entry, fs::path dest,
                         std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<DownloadTable> installs,
                         std::string name, InstallParams params) {
    // `name` is passed as a copy because the log line and the table entry below still need it.
    Install run(app, std::move(entry), std::move(dest), cancel, name, std::move(params));
    std::expected<void, std::string> outcome;
    // An exception becomes an ordinary failure text, so the final event is still sent and the name
    // still leaves the table.
    try {
        outcome = run.run();
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    }
    if (!outcome) {
        VX_WARN("vexlume::install", "install of {} ended: {}", name, outcome.error());
        // The flag picks the phase, not the error text; the text goes along as the message in both
        // cases.
        run.emit(run.cancelled() ? records::install_phase::cancelled : records::install_phase::error, 0, 0,
                 outcome.error());
    }
    std::lock_guard lock(installs->mutex);
    // Reached after success and failure alike; without it every later request for this name would
    // be told it is still running.
    installs->running.erase(name);
}

std::expected<Json, std::string> flow_install_plugin(AppHandle app, PluginInstalls& installs, const std::string& name) {
    return start_plugin_install(app, installs.table, flow::load_plugin_registry(), name);
}

// Only sets the flag; the entry stays until the task removes it. The lookup is exact, so the name
// must be spelled as in the registry.
bool flow_cancel_plugin_install(PluginInstalls& installs, const std::string& name) {
    std::lock_guard lock(installs.table->mutex);
    auto it = installs.table->running.find(name);
    if (it == installs.table->running.end()) return false;
    // The caller's true means that a running install was told to stop, not that it has stopped.
    it->second->store(true);
    return true;
}

}  // namespace vx::app::install
