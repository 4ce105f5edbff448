// The gate a plugin manifest passes before its nodes join the node types in
// use: name, worker command and declared video memory are checked, then each
// declared node becomes a catalogue record with the plugin as its worker.
// All or nothing; reads no files. Reading the manifest file is the loader's.
#pragma once

#include "vx/records/catalogue_records.h"
#include "vx/records/plugin_records.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vx::graph {

// The most video memory one model or one node of a plugin may declare (MB).
inline constexpr uint64_t kPluginVramLimitMb = 14336;


// The manifest's node types in the order of its nodes, or the first failed
// rule's text.
std::expected<std::vector<records::NodeType>, std::string> check_plugin_manifest(
    const records::PluginManifest& manifest);

}  // namespace vx::graph
