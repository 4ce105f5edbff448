// The README's arrows between the top folders against the libraries' links:
// a target of the tree links only targets of its own top folder or of one an
// arrow of the table "| from | links | why |" allows, and every arrow leads
// to a folder the layout table lists above its source, so the layers cannot
// loop. Test programs and their fixture libraries (tests/ and testing/
// folders, targets named *_test or *_testing) may link further. The links
// come from the configured tree (links.txt, written by vx_write_links), so a
// link added in any CMakeLists is seen.
//
// Links the arrows forbid, where an order of the folders alone let them by
// (flow/ and workers/ stand above kernel/ and app/ in no arrow, though the
// layout table lists kernel/ before flow/ and app/ before workers/):
//   - vx_records linking vx_kernel again (flow/records/CMakeLists.txt,
//     PUBLIC_LIBS vx_codec vx_kernel) fails with
//     "vx_records (flow) links vx_kernel (kernel)";
//   - the stand-in worker linking the dispatcher (workers/standin/
//     CMakeLists.txt, target_link_libraries(vexlume-standin PRIVATE vx_codec
//     vx_platform vx_dispatch)) fails with
//     "vexlume-standin (workers) links vx_dispatch (app)".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The first column of each row of the README table whose header is `header`,
// and its second, without their backticks and trailing "/" (`` `platform/` ``).
std::vector<std::pair<std::string, std::string>> readme_rows(const fs::path& readme, const std::string& header) {
    std::ifstream in(readme);
    std::string line;
    bool inside = false;
    std::vector<std::pair<std::string, std::string>> rows;
    auto folder = [](std::string cell) {
        const size_t a = cell.find('`'), b = cell.rfind('`');
        if (a == std::string::npos || b <= a) return std::string();
        cell = cell.substr(a + 1, b - a - 1);
        return cell.ends_with('/') && cell.find('/') == cell.size() - 1 ? cell.substr(0, cell.size() - 1)
                                                                        : std::string();
    };
    while (std::getline(in, line)) {
        if (line == header) inside = true;
        else if (!line.starts_with("|")) inside = false;
        if (!inside || !line.starts_with("| `")) continue;
        const size_t second = line.find('|', 1), third = line.find('|', second + 1);
        rows.emplace_back(folder(line.substr(1, second - 1)), folder(line.substr(second + 1, third - second - 1)));
    }
    return rows;
}

struct Target {
    std::string folder;  // below the source tree, ending in '/'
    std::vector<std::string> links;
};

// links.txt: "<target> <folder>/ <linked target> ..." a line.
std::map<std::string, Target> read_links(const fs::path& file) {
    std::ifstream in(file);
    std::map<std::string, Target> targets;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        Target t;
        words >> name >> t.folder;
        for (std::string l; words >> l;) t.links.push_back(l);
        targets[name] = std::move(t);
    }
    return targets;
}

std::string top_folder(const std::string& folder) { return folder.substr(0, folder.find('/')); }

bool test_target(const std::string& name, const std::string& folder) {
    return folder.find("tests/") != std::string::npos || folder.find("testing/") != std::string::npos ||
           name.ends_with("_test") || name.ends_with("_testing");
}

TEST(Layers, EveryLinkBetweenTopFoldersFollowsAnArrowOfTheReadme) {
    const fs::path readme = fs::path(VX_SOURCE_DIR) / "README.md";
    std::map<std::string, size_t> rank;  // the top folders in the layout table's order
    for (const auto& [folder, _] : readme_rows(readme, "| folder | what it holds |"))
        if (!folder.empty()) rank.emplace(folder, rank.size());
    ASSERT_GE(rank.size(), 5u);
    ASSERT_EQ(rank.at("platform"), 0u);

    std::set<std::pair<std::string, std::string>> arrows;
    for (const auto& [from, to] : readme_rows(readme, "| from | links | why |")) {
        ASSERT_TRUE(rank.contains(from) && rank.contains(to)) << from << " → " << to << ": not two top folders";
        EXPECT_LT(rank[to], rank[from]) << from << " → " << to << " leads to a folder listed below its source";
        arrows.emplace(from, to);
    }
    ASSERT_GE(arrows.size(), 10u);

    const auto targets = read_links(VX_LINKS_FILE);
    ASSERT_GT(targets.size(), 50u);
    std::vector<std::string> wrong;
    for (const auto& [name, t] : targets) {
        if (test_target(name, t.folder)) continue;
        const std::string top = top_folder(t.folder);
        if (top.empty()) {  // the build's own helpers (a precompiled header) link nothing of the tree
            for (const std::string& l : t.links)
                if (targets.contains(l)) wrong.push_back(name + " (the top folder) links " + l);
            continue;
        }
        ASSERT_TRUE(rank.contains(top)) << name << " lies in " << top << ", which the layout table lacks";
        for (const std::string& l : t.links) {
            auto linked = targets.find(l);
            if (linked == targets.end()) continue;  // outside the tree (ggml, fmt, ...)
            const std::string other = top_folder(linked->second.folder);
            if (other != top && !arrows.contains({top, other}))
                wrong.push_back(name + " (" + top + ") links " + l + " (" + other + ")");
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
