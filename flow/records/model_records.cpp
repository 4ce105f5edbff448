// The rules that fill the model reports: readiness from file presence, the
// catalogue listing rows, the dependency check rows and the closing events
// of a download. File presence itself is judged by the flow model.
#include "vx/records/model_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace vx::records {

namespace {
// Turns catalogue entries and presence flags into report rows, and gathers rows into sorted,
// counted results. The state that model_readiness derives from a file count is what the list
// result and the graph check later count as ready. No state is shared: lists come in by value, are
// ordered in place and then moved into the result, so whatever is counted from them has to be
// counted before that move.
void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}
}  // namespace

ModelReadiness model_readiness(size_t present, size_t files) {
    // Tested before the zero case, so an entry without files, 0 of 0, is ready and not missing.
    // With three files, 3 present is ready, 0 is missing, and 1 or 2 is partial.
    if (present >= files) return ModelReadiness::ready;  // also: no files listed
    if (present == 0) return ModelReadiness::missing;
    return ModelReadiness::partial;
}

ModelStatusRow model_status_row(const ModelEntry& entry, const std::vector<bool>& present,
                                std::vector<std::string> used_by) {
    ModelStatusRow row;
    row.id = entry.id;
    row.title = entry.title;
    row.desc = entry.desc;
    row.size_mb = entry.size_mb;
    row.vram_mb = entry.vram_mb;
    row.downloadable = !entry.sources.empty();
    row.manual = entry.manual;
    size_t in_place = 0;
    for (size_t i = 0; i < entry.files.size(); ++i) {
        const auto& file = entry.files[i];
        // Flags are matched to files by position. A flag list shorter than the file list counts
        // the remaining files as absent, and the index test keeps the read in range.
        bool here = i < present.size() && present[i];
        if (here) ++in_place;
        else row.missing.push_back(file.target);
        // Every file gets a row here in catalogue order, while the missing list holds only the
        // targets of absent ones.
        row.files.push_back({file.target, file.bytes, here});
    }
    row.state = model_readiness(in_place, entry.files.size());
    row.used_by = std::move(used_by);
    return row;
}

ModelListResult model_list_result(std::string models_root, std::vector<ModelStatusRow> rows) {
    // Stable, so rows with equal ids keep the order they came in.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ModelStatusRow& a, const ModelStatusRow& b) { return a.id < b.id; });
    ModelListResult out;
    out.models_root = std::move(models_root);
    out.total = rows.size();
    out.ready = static_cast<uint64_t>(std::count_if(
        rows.begin(), rows.end(), [](const ModelStatusRow& r) { return r.state == ModelReadiness::ready; }));
    out.models = std::move(rows);
    return out;
}

// A null entry means the id is not in the catalogue. The state passed in is then ignored: the row
// is missing, carries the unknown-model text, and keeps the default title and downloadable flag.
RequiredModelRow required_model_row(std::string id, const ModelEntry* entry, ModelReadiness state,
                                    std::vector<std::string> used_by) {
    RequiredModelRow row;
    row.id = std::move(id);
    if (entry) {
        row.title = entry->title;
        row.state = state;
        row.downloadable = !entry->sources.empty();
        row.manual = entry->manual;
    } else {
        row.state = ModelReadiness::missing;
        row.manual = std::string(model_text::unknown_model_manual);
    }
    // The same user may be named more than once; the row lists each once, in sorted order.
    sort_unique(used_by);
    row.used_by = std::move(used_by);
    return row;
}

std::string plugin_of_node_type(std::string_view node_type) {
    // Without a colon, find gives npos and substr keeps the whole text: "pack:blur" gives "pack",
    // and "blur" gives "blur".
    return std::string(node_type.substr(0, node_type.find(':')));
}

GraphCheckResult graph_check_result(std::vector<std::string> plugins_ok,
                                    std::vector<MissingPluginRow> missing,
                                    std::vector<RequiredModelRow> models,
                                    std::vector<MissingWorkerRow> workers) {
    GraphCheckResult out;
    sort_unique(plugins_ok);
    std::stable_sort(missing.begin(), missing.end(), [](const MissingPluginRow& a, const MissingPluginRow& b) {
        return a.node_type < b.node_type;
    });
    std::stable_sort(models.begin(), models.end(),
                     [](const RequiredModelRow& a, const RequiredModelRow& b) { return a.id < b.id; });
    out.models_total = models.size();
    out.models_ready = static_cast<uint64_t>(std::count_if(
        models.begin(), models.end(), [](const RequiredModelRow& r) { return r.state == ModelReadiness::ready; }));
    std::stable_sort(workers.begin(), workers.end(), [](const MissingWorkerRow& a, const MissingWorkerRow& b) {
        // Ordered by worker first, then by node type within one worker.
        return std::tie(a.worker, a.node_type) < std::tie(b.worker, b.node_type);
    });
    // Must run before the moves below, which empty the lists it tests. A graph that needs no
    // models compares 0 with 0 and can still be ok; plugins_ok has no say in the result.
    out.ok = missing.empty() && workers.empty() && out.models_ready == out.models_total;
    out.plugins_ok = std::move(plugins_ok);
    out.plugins_missing = std::move(missing);
    out.workers_missing = std::move(workers);
    out.models = std::move(models);
    return out;
}

ModelDownloadProgress download_done_event(std::string model_id, size_t fetched) {
    // Zero fetched files is also a success: the closing text then says that all files were already
    // there.
    std::string message = fetched == 0 ? std::string(model_text::all_files_present)
                                       : fmt::format(model_text::files_downloaded, fetched);
    return download_closing_event(std::move(model_id), download_phase::done, std::move(message));
}

ModelDownloadProgress download_closing_event(std::string model_id, std::string_view phase,
                                             std::string message) {
    // Only id, phase and message are set; the other fields of the event keep their defaults.
    ModelDownloadProgress event;
    event.model_id = std::move(model_id);
    event.phase = std::string(phase);
    event.message = std::move(message);
    return event;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(UrlFile)
VX_RECORD_INSTANTIATE(ModelFile)
VX_RECORD_INSTANTIATE(ModelSource)
VX_RECORD_INSTANTIATE(ModelEntry)
VX_RECORD_INSTANTIATE(ModelCatalog)
VX_RECORD_INSTANTIATE(ModelFilePresence)
VX_RECORD_INSTANTIATE(ModelStatusRow)
VX_RECORD_INSTANTIATE(ModelListResult)
VX_RECORD_INSTANTIATE(RequiredModelRow)
VX_RECORD_INSTANTIATE(MissingPluginRow)
VX_RECORD_INSTANTIATE(MissingWorkerRow)
VX_RECORD_INSTANTIATE(GraphCheckResult)
VX_RECORD_INSTANTIATE(ModelDownloadProgress)

}  // namespace vx::records
