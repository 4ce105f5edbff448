// For tests that drive the stand-in workers: where the role programs are,
// and the stand-in's control and record files in a stand-in folder
// ($VEXLUME_STANDIN_DIR, else <$VEXLUME_HOME>/.standin).
#pragma once

#include "vx/json.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vx::standin {

// <build>/workers/bin, holding vexlume-standin and one link per role.
inline std::filesystem::path bin_dir() { return VX_STANDIN_BIN_DIR; }
inline std::filesystem::path role_exe(std::string_view role) { return bin_dir() / std::string(role); }

// Puts a role where the program looks for its worker: a symbolic link at
// `path` (folders created, an older link replaced) to the role's program.
inline void install_role(std::string_view role, const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    std::filesystem::create_symlink(role_exe(role), path);
}

// The stand-in folder the programs of this process's children use.
inline std::filesystem::path standin_dir() {
    if (const char* d = std::getenv("VEXLUME_STANDIN_DIR"); d && *d) return d;
    const char* home = std::getenv("VEXLUME_HOME");
    return std::filesystem::path(home ? home : ".") / ".standin";
}

// Replaces control.json: {role: {cmd-or-mode: {fail, stderr, delay_ms, ...}}}.
inline void write_control(const vx::Json& control, const std::filesystem::path& dir = standin_dir()) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "control.json", std::ios::binary | std::ios::trunc) << vx::json::write(control);
}

// The events of record/<role>.jsonl, in order; unparsable lines skipped.
inline std::vector<vx::Json> read_record(std::string_view role, const std::filesystem::path& dir = standin_dir()) {
    std::ifstream in(dir / "record" / (std::string(role) + ".jsonl"), std::ios::binary);
    std::vector<vx::Json> out;
    for (std::string line; std::getline(in, line);)
        if (auto v = vx::json::parse(line)) out.push_back(std::move(*v));
    return out;
}

}  // namespace vx::standin
