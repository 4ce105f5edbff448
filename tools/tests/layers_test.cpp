// The README's order of the top folders against the libraries' links: a
// target of the tree links only targets of its own top folder or of one the
// README's layout table lists before it (platform, codec, kernel, flow, ...),
// so no library reaches a layer above its own. Test programs and their
// fixture libraries (tests/ and testing/ folders) may link upwards.
// The links come from the configured tree (links.txt, written by
// vx_write_links), so a link added in any CMakeLists is seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The top folders in the order of the layout table's first column ("| `platform/` |").
std::vector<std::string> readme_top_folders(const fs::path& readme) {
    std::ifstream in(readme);
    std::string line;
    bool inside = false;
    std::vector<std::string> order;
    while (std::getline(in, line)) {
        if (line == "| folder | what it holds |") inside = true;
        else if (!line.starts_with("|")) inside = false;
        if (!inside || !line.starts_with("| `")) continue;
        const std::string cell = line.substr(3, line.find('`', 3) - 3);
        if (cell.ends_with('/') && cell.find('/') == cell.size() - 1) order.push_back(cell.substr(0, cell.size() - 1));
    }
    return order;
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

bool test_folder(const std::string& folder) {
    return folder.find("tests/") != std::string::npos || folder.find("testing/") != std::string::npos;
}

TEST(Layers, NoLibraryLinksAFolderTheReadmeListsAboveIt) {
    const std::vector<std::string> order = readme_top_folders(fs::path(VX_SOURCE_DIR) / "README.md");
    ASSERT_GE(order.size(), 5u);
    ASSERT_EQ(order.front(), "platform");
    std::map<std::string, size_t> rank;
    for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;

    const auto targets = read_links(VX_LINKS_FILE);
    ASSERT_GT(targets.size(), 50u);
    std::vector<std::string> wrong;
    for (const auto& [name, t] : targets) {
        if (test_folder(t.folder)) continue;
        const std::string top = top_folder(t.folder);
        ASSERT_TRUE(rank.contains(top)) << name << " lies in " << top << ", which the layout table lacks";
        for (const std::string& l : t.links) {
            auto linked = targets.find(l);
            if (linked == targets.end()) continue;  // outside the tree (ggml, fmt, ...)
            const std::string other = top_folder(linked->second.folder);
            if (rank.contains(other) && rank[other] > rank[top])
                wrong.push_back(name + " (" + top + ") links " + l + " (" + other + ")");
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
