// The workers and the sample plugin that come with the program, put into the
// data home at every start: each one whose copy there is missing or older
// than the bundled one is installed through a hidden sibling and one rename,
// so a start that is cut short leaves the old copy or none, never half of one.
// A copy that is a link (a developer's own worker, a stand-in) or newer than
// the bundled one stays as it is.
//
// Where the bundled ones are found, next to the executable:
//   installed:  <exe dir>/vexlume-<name>-worker and <exe dir>/samples/<plugin>
//   build tree: <exe dir>/../workers/engines/vexlume-<name>-worker and
//               <exe dir>/samples (the build links it to config/samples)
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vx::app {

struct BundledItem {
    std::string name;               // "vexlume-flux-worker", "text-tools"
    std::filesystem::path source;   // the bundled file or folder
    std::filesystem::path target;   // its place under the data home
    bool folder = false;
};

// The items found beside `exe_dir` with their places under `data_home`; an
// item whose bundled file or folder is not there is left out.
std::vector<BundledItem> bundled_items(const std::filesystem::path& exe_dir,
                                       const std::filesystem::path& data_home);

struct BundleOutcome {
    std::vector<std::string> installed;  // names, in item order
    std::vector<std::string> failed;     // "<name>: <reason>"
};

// Installs every item whose target is missing or older (a folder: any of its
// files missing or older); never throws.
BundleOutcome install_bundled(const std::vector<BundledItem>& items);

// The start-up step: the items beside the running executable into the data
// home, each installation and failure logged.
void install_bundled_items();

}  // namespace vx::app
