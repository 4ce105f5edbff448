// The temporary home of one test; see test_home.h.
#include "vx/testing/test_home.h"

#include "vx/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vx::testing {
namespace {
// Gives a test a fresh temporary folder, points the environment of the process at it and undoes
// both at the end. The constructor saves every variable of this list before changing one, the
// destructor restores from that copy, and env() walks the same list. A variable the constructor
// sets or unsets therefore has to be listed here, or its change would outlive the test. The
// environment is shared by the whole process, so homes that overlap have to be destroyed in
// reverse order of creation.
const char* const kVars[] = {"HOME",           "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                             "XDG_STATE_HOME", "XDG_DATA_HOME",   "XDG_CACHE_HOME",
                             "APPDATA",        "LOCALAPPDATA",    "USERPROFILE",
                             "VEXLUME_HOME",   "VEXLUME_LOG",     "VEXLUME_STANDIN_DIR",
                             // Every program a test starts binds an ephemeral MCP port (no
                             // discovery file), so parallel tests never compete for a port.
                             "VEXLUME_MCP_PORT", "VEXLUME_MCP_HOST", "VEXLUME_MCP_ALLOW", "VEXLUME_MCP_TOKEN",
                             "VEXLUME_MCP_ORIGINS", "VEXLUME_MCP_PUBLIC_BASE", "VEXLUME_MCP_UPLOAD_MB",
                             "VEXLUME_MCP_REMOTE_ADMIN"};
}

TestHome::TestHome() {
    std::string tmpl = (fs::temp_directory_path() / "vx-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and root_ can be
    // taken only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* v : kVars) {
        const char* old = std::getenv(v);
        // An unset variable is saved as nullopt, apart from one set to an empty string, so that
        // the destructor can unset it again.
        saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    const std::pair<const char*, fs::path> dirs[] = {
        {"HOME", home()},
        {"XDG_RUNTIME_DIR", runtime_dir()},
        {"XDG_CONFIG_HOME", config_home()},
        {"XDG_STATE_HOME", state_home()},
        {"XDG_DATA_HOME", root_ / "share"},
        {"XDG_CACHE_HOME", root_ / "cache"},
        {"APPDATA", appdata()},
        {"VEXLUME_HOME", data_home()},
    };
    for (const auto& [name, dir] : dirs) {
        fs::create_directories(dir);
        ::setenv(name, dir.c_str(), 1);
    }
    ::chmod(runtime_dir().c_str(), 0700);
    // Values inherited from the calling shell would otherwise reach the test and the programs it
    // starts.
    for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "VEXLUME_LOG", "VEXLUME_STANDIN_DIR", "VEXLUME_MCP_HOST",
                          "VEXLUME_MCP_ALLOW", "VEXLUME_MCP_TOKEN", "VEXLUME_MCP_ORIGINS", "VEXLUME_MCP_PUBLIC_BASE",
                          "VEXLUME_MCP_UPLOAD_MB", "VEXLUME_MCP_REMOTE_ADMIN"})
        ::unsetenv(v);
    ::setenv("VEXLUME_MCP_PORT", "0", 1);
    // The data home resolved for an earlier test of this process is not this one.
    vx::paths::testing::reset();
}

TestHome::~TestHome() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    vx::paths::testing::reset();  // nor is this one the next test's
    // With an error code remove_all does not throw on a file it cannot delete; an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::vector<std::string> TestHome::env() const {
    std::vector<std::string> out;
    // Reads the current values, so changes a test made after construction are included; unset
    // variables are left out.
    for (const char* v : kVars)
        if (const char* val = std::getenv(v)) out.push_back(std::string(v) + "=" + val);
    return out;
}

std::vector<std::string> TestHome::child_env() const {
    auto out = env();
    // PATH is not in kVars because the home leaves it unchanged, so it is added here.
    if (const char* path = std::getenv("PATH")) out.push_back(std::string("PATH=") + path);
    return out;
}

fs::path build_dir() { return VX_BUILD_DIR; }
fs::path source_dir() { return VX_SOURCE_DIR; }

std::string read_file(const fs::path& p) {
    // A file that cannot be opened gives an empty string, just like an empty file.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
    // A bare file name has an empty parent path, which names no folder to create.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vx::testing
