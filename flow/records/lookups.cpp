// Lookups of the agent tool handlers and worker-service commands: tool
// entries, model states and media route folders.
#include "vx/records/lookups.h"

#include "vx/paths.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace vx::records {

// Answers three separate lookups by plain scans that share no state: a tool entry by exact name,
// model states keyed by id, and whether a path lies in a route's folder under one of the roots.
std::optional<vx::Json> find_tool_by_name(vx::Json tools, std::string_view name) {
    if (!tools.is_array()) return std::nullopt;
    for (auto& tool : tools) {
        if (!tool.is_object()) continue;
        auto it = tool.find("name");
        if (it == tool.end() || !it->is_string()) continue;
        if (it->get_ref<const std::string&>() == name) return std::move(tool);
    }
    return std::nullopt;
}

std::unordered_map<std::string, ModelReadiness> model_state_map(std::vector<ModelStatusRow> rows) {
    std::unordered_map<std::string, ModelReadiness> out;
    out.reserve(rows.size());
    // A repeated id keeps the state of its last row.
    for (auto& row : rows) out.insert_or_assign(std::move(row.id), row.state);
    return out;
}

bool media_route_visitor(const std::vector<fs::path>& roots, const fs::path& first, const fs::path& second,
                         const fs::path& path) {
    // A ".." component refuses the path before a root is tried; a name such as "a..b" is one
    // component and passes.
    if (std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; })) return false;
    return std::ranges::any_of(roots,
                               [&](const fs::path& root) { return vx::paths::lies_inside(path, root / first / second); });
}

}  // namespace vx::records
