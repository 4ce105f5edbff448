// The rules that fill the plugin, package and hardware reports: the plugin
// list's mode, order and load-error lookup, the package export reply and its
// time stamp, and the automatic video-memory budget of the GPU report.
#include "vx/records/plugin_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vx::records {

// Fills plugin, package and GPU replies purely from the values handed in. Plugin rows can be
// ordered by name and searched for a load error, a package's requirements are split into lists of
// names, and the GPU report takes its budget from auto_budget_gb unless an override is given. The
// default node parameters are an object schema without properties.
vx::Json default_plugin_node_params() {
    vx::Json params = vx::Json::object();
    params["type"] = "object";
    params["properties"] = vx::Json::object();
    return params;
}

std::string plugin_row_mode(std::string_view manifest_mode) {
    return std::string(manifest_mode.empty() ? plugin_text::default_mode : manifest_mode);
}

void sort_plugin_rows(std::vector<PluginStatusRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PluginStatusRow& a, const PluginStatusRow& b) { return a.name < b.name; });
}

std::optional<std::string> plugin_load_error(const std::vector<PluginStatusRow>& rows,
                                             std::string_view name) {
    const PluginStatusRow* last = nullptr;
    // With repeated names the last row decides, so an ok row after a failed one reports no error.
    for (const auto& row : rows)
        if (row.name == name) last = &row;
    if (!last || last->ok) return std::nullopt;
    // A failed row without a text still yields a message, so an empty result means the plugin is
    // ok or not listed.
    if (!last->error || last->error->empty()) return std::string(model_text::manifest_load_failed);
    return last->error;
}

PackageExportResult package_export_result(std::string path, const FlowPackage& package, uint64_t bytes) {
    PackageExportResult out;
    out.path = std::move(path);
    out.name = package.name;
    for (const auto& p : package.requirements.plugins) {
        out.plugins.push_back(p.name);
        // A plugin without a version appears in both lists.
        if (p.version.empty()) out.plugins_missing.push_back(p.name);
    }
    for (const auto& m : package.requirements.models) out.models.push_back(m.id);
    out.bytes = bytes;
    return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    // Floored, not truncated, so that the time of day is never negative: one second before the
    // epoch gives 1969-12-31T23:59:59.
    auto day = floor<days>(ns);
    year_month_day ymd{sys_days{day}};
    hh_mm_ss<nanoseconds> tod{ns - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    auto frac = static_cast<uint64_t>(tod.subseconds().count());
    // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 500,000,000 ns gives
    // ".500" and 1,500 ns gives ".000001500".
    if (frac % 1'000'000 == 0) {
        if (frac != 0) out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1000 == 0) {
        out += fmt::format(".{:06}", frac / 1000);
    } else {
        out += fmt::format(".{:09}", frac);
    }
    out += "+00:00";
    return out;
}

uint32_t auto_budget_gb(const std::optional<GpuQuery>& gpu) {
    if (!gpu) return 12;
    // The values are unsigned, so use above the total must give 0 here instead of wrapping round.
    uint64_t free_mib = gpu->total_mib > gpu->used_mib ? gpu->total_mib - gpu->used_mib : 0;
    // 8192 MiB free is 8.59e9 bytes; less 3 that is 5.59, so the budget is 5. The clamp keeps
    // results within 4 to 12.
    double gb = std::floor(static_cast<double>(free_mib) * 1024.0 * 1024.0 / 1e9 - 3.0);
    return static_cast<uint32_t>(std::clamp(gb, 4.0, 12.0));
}

GpuInfo gpu_info(const std::optional<GpuQuery>& gpu, std::optional<uint32_t> override_gb,
                 uint64_t transformer_bytes) {
    GpuInfo out;
    if (gpu) {
        out.name = gpu->name;
        out.total_mib = gpu->total_mib;
        out.used_mib = gpu->used_mib;
    }
    out.auto_budget_gb = auto_budget_gb(gpu);
    out.override_gb = override_gb;
    // An override is used as given, without the 4 to 12 bounds; the automatic value is still
    // reported beside it.
    out.budget_gb = override_gb.value_or(out.auto_budget_gb);
    out.model_gb = static_cast<double>(transformer_bytes) / 1e9;
    return out;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(PluginRuntime)
VX_RECORD_INSTANTIATE(PluginNode)
VX_RECORD_INSTANTIATE(PluginManifest)
VX_RECORD_INSTANTIATE(RegistryPlugin)
VX_RECORD_INSTANTIATE(PluginRegistry)

}  // namespace vx::records
