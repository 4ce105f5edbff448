// The three download commands: start (catalogue lookup, the start-up
// refusals, registration, the background task), list and cancel. An entry
// without sources starts a task only to verify files placed by hand.
#include "vx/flow/downloads/downloads.h"

#include "vx/flow/downloads/downloads_messages.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"

#include <algorithm>

#include <fmt/format.h>

namespace vx::app::downloads {

// Returns JSON null as soon as the task is handed over; how the download ends is known only from
// the task's events. Each refusal returns before the table has changed.
std::expected<Json, std::string> start_model_download(AppHandle app, std::shared_ptr<DownloadTable> registry,
                                                      std::span<const records::ModelEntry> catalog,
                                                      std::string_view model_id, std::filesystem::path root,
                                                      DownloadParams params) {
    const records::ModelEntry* entry = models::find_model(catalog, model_id);
    if (!entry) return std::unexpected(fmt::format(msg::kUnknownModel, model_id));
    // A hand-installed model has nothing to fetch, but once all its files are
    // placed those with a digest still need their one check.
    const auto unverified = [&](const records::ModelFile& f) { return models::model_file_unverified(root, f); };
    // True when at least one file awaits its check and no file is absent. With three files, two
    // unverified and one present, it holds; if the third is missing it does not, and an entry
    // without sources is then refused. An empty file list gives false, since any_of finds nothing.
    const bool to_verify =
        std::ranges::any_of(entry->files, unverified) && std::ranges::all_of(entry->files, [&](const auto& f) {
            return unverified(f) || models::model_file_present(root, f);
        });
    if (entry->sources.empty() && !to_verify)
        return std::unexpected(fmt::format(
            msg::kNoSources, entry->title, entry->manual ? fmt::format("{}{}", msg::kManualPrefix, *entry->manual) : ""));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(registry->mutex);
        // emplace inserts only when the id is absent, so the test and the registration are one
        // step under the lock. Two simultaneous starts cannot both pass, and the loser leaves the
        // running task's cancel flag untouched.
        if (!registry->running.emplace(entry->id, cancel).second)
            return std::unexpected(fmt::format(msg::kAlreadyRunning, entry->title));
    }
    // The entry is copied because the task can outlive the catalogue it points into, which
    // flow_download_model holds as a local. `id` must be the key registered above, as the task
    // erases the table entry by it. `mutable` lets the body move the captures out.
    spawn_background("model-download", [app, registry, root = std::move(root), id = entry->id, entry = *entry,
                                        cancel, params = std::move(params)]() mutable {
        download_model_task(app, std::move(registry), std::move(root), std::move(id), std::move(entry),
                            std::move(cancel), std::move(params));
    });
    return Json(nullptr);
}

std::expected<Json, std::string> flow_download_model(AppHandle app, const kernel::Kernel& kernel,
                                                     ModelDownloads& registry, const std::string& model_id) {
    auto catalog = flow::load_model_catalog(flow::load_plugin_manifests(kernel));
    if (!catalog) return std::unexpected(catalog.error());
    return start_model_download(app, registry.table, catalog->models, model_id, models::models_dir());
}

// The ids come out in the map's sorted order, not in the order the downloads were started.
Json flow_list_model_downloads(ModelDownloads& registry) {
    Json ids = Json::array();
    std::lock_guard lock(registry.table->mutex);
    for (const auto& [id, flag] : registry.table->running) ids.push_back(id);
    return ids;
}

// Only raises the flag; the table entry stays until the task notices and ends. A new start for the
// same id right after a cancel can therefore still be refused as already running. False means that
// no such download is registered.
bool flow_cancel_model_download(ModelDownloads& registry, const std::string& model_id) {
    std::lock_guard lock(registry.table->mutex);
    auto it = registry.table->running.find(model_id);
    if (it == registry.table->running.end()) return false;
    it->second->store(true);
    return true;
}

}  // namespace vx::app::downloads
