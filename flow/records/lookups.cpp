// Lookups of the agent tool handlers and worker-service commands: tool
// entries, model states and media route folders.
#include "vx/records/lookups.h"

namespace fs = std::filesystem;

namespace vx::records {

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
    for (auto& row : rows) out.insert_or_assign(std::move(row.id), row.state);
    return out;
}

namespace {

// The components of a path that count for containment: "." and the empty
// component of a trailing separator say nothing about where it lies.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

bool climbs(const std::vector<fs::path>& parts) {
    for (const auto& part : parts)
        if (part == "..") return true;
    return false;
}

}  // namespace

bool media_route_visitor(const std::vector<fs::path>& roots, const fs::path& first,
                         const fs::path& second, const fs::path& path) {
    const auto file = components(path);
    if (climbs(file)) return false;
    for (const auto& root : roots) {
        const auto folder = components(root / first / second);
        if (folder.size() > file.size()) continue;
        if (std::equal(folder.begin(), folder.end(), file.begin())) return true;
    }
    return false;
}

}  // namespace vx::records
