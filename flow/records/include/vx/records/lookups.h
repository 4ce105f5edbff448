// Small lookups for the agent tool handlers and the worker-service commands:
// a tool's entry in the tool list, the model state table, a worker session
// by name, and whether a file lies under one of the media route folders.
// All are pure functions over values the caller hands over.
#pragma once

#include "vx/json.h"
#include "vx/records/model_records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx::records {

// The first element of the tool list (a JSON array) that is an object whose
// "name" is a string equal to `name`, byte for byte; none otherwise.
std::optional<vx::Json> find_tool_by_name(vx::Json tools, std::string_view name);

// Model id to readiness, one entry per distinct id; a later row wins.
std::unordered_map<std::string, ModelReadiness> model_state_map(std::vector<ModelStatusRow> rows);

// The first entry of a session snapshot whose name equals `name`, byte for
// byte; every other entry is dropped. Entry is tuple-like (std::get<0> is the
// session name, as in the service directory's snapshot).
template <class Entry>
std::optional<Entry> remove_named_entry(std::vector<Entry> entries, std::string_view name) {
    for (auto& entry : entries) {
        using std::get;
        const auto& entry_name = get<0>(entry);
        if (std::string_view(entry_name) == name) return std::move(entry);
    }
    return std::nullopt;
}

// True when `path` lies inside root / first / second for some root, compared
// component by component (a folder cache2 is not inside cache). A path with a
// ".." component is never inside: it could climb back out of the folder.
bool media_route_visitor(const std::vector<std::filesystem::path>& roots,
                         const std::filesystem::path& first, const std::filesystem::path& second,
                         const std::filesystem::path& path);

}  // namespace vx::records
