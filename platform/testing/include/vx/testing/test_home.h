// Test isolation: a temporary folder that stands in for the user's home and
// every per-user folder the program reads (HOME, XDG_*, APPDATA, VEXLUME_HOME),
// so parallel test processes never see each other or the real user's files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::testing {

class TestHome {
public:
    // Creates the folders and points the environment of this process at them;
    // the destructor restores the environment and removes the folder. Both
    // make the next data-home lookup resolve again.
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }            // HOME
    std::filesystem::path data_home() const { return root_ / "data"; }       // VEXLUME_HOME
    std::filesystem::path appdata() const { return root_ / "appdata"; }      // APPDATA
    std::filesystem::path runtime_dir() const { return root_ / "run"; }      // XDG_RUNTIME_DIR
    std::filesystem::path config_home() const { return root_ / "config"; }   // XDG_CONFIG_HOME
    std::filesystem::path state_home() const { return root_ / "state"; }     // XDG_STATE_HOME

    // The variables above as "NAME=value" texts, for a child's environment.
    std::vector<std::string> env() const;
    // env() and this process's PATH: the environment of a child program.
    std::vector<std::string> child_env() const;

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// The build and source folders of this build.
std::filesystem::path build_dir();
std::filesystem::path source_dir();

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace vx::testing
