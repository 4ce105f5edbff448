// The README's table of include prefixes against the tree: every header
// under an include/vx/ folder is exported by the folder its prefix's row
// names (or one below it), and every row's folder exists and exports a
// header under its prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Row {
    std::string prefix;  // "vx/kernel/", "vx/record.h" or "vx/*.h"
    std::string folder;  // "kernel/"
};

// The rows of the table whose header is "| prefix | exported by |".
std::vector<Row> readme_rows(const fs::path& readme) {
    std::ifstream in(readme);
    std::string line;
    bool inside = false;
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        if (line == "| prefix | exported by |") inside = true;
        else if (!line.starts_with("|")) inside = false;
        if (!inside || !line.starts_with("| `")) continue;
        std::vector<std::string> cells;
        for (size_t at = line.find('`'); at != std::string::npos; at = line.find('`', at + 1)) {
            const size_t end = line.find('`', at + 1);
            if (end == std::string::npos) break;
            cells.push_back(line.substr(at + 1, end - at - 1));
            at = end;
        }
        if (cells.size() == 2) rows.push_back({cells[0], cells[1]});
    }
    return rows;
}

// The row a header's include path goes by: its own file's row, else the
// longest folder prefix, else "vx/*.h" for a header directly under vx/.
const Row* row_of(const std::vector<Row>& rows, const std::string& include) {
    const Row* best = nullptr;
    for (const Row& r : rows) {
        if (r.prefix == include) return &r;
        if (r.prefix.ends_with('/') && include.starts_with(r.prefix) &&
            (!best || r.prefix.size() > best->prefix.size()))
            best = &r;
    }
    if (best) return best;
    for (const Row& r : rows)
        if (r.prefix == "vx/*.h" && include.find('/', 3) == std::string::npos) return &r;
    return nullptr;
}

TEST(Layout, TheIncludePrefixTableMatchesTheTree) {
    const fs::path root = VX_SOURCE_DIR;
    const std::vector<Row> rows = readme_rows(root / "README.md");
    ASSERT_GT(rows.size(), 10u);
    std::set<std::string> skipped = {".git", "node_modules", "web"};
    std::map<const Row*, int> used;
    std::vector<std::string> wrong;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (skipped.contains(name) || name.starts_with("build"))) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->path().extension() != ".h") continue;
        const std::string rel = it->path().lexically_relative(root).generic_string();
        const size_t at = rel.find("/include/vx/");
        if (at == std::string::npos) continue;
        const std::string folder = rel.substr(0, at + 1);
        const std::string include = rel.substr(at + std::string("/include/").size());
        const Row* row = row_of(rows, include);
        if (!row || !folder.starts_with(row->folder)) {
            wrong.push_back(include + " from " + folder + (row ? " (the table: " + row->folder + ")" : " (no row)"));
            continue;
        }
        ++used[row];
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    for (const Row& r : rows) {
        EXPECT_TRUE(fs::is_directory(root / r.folder)) << r.folder;
        EXPECT_TRUE(used.contains(&r)) << r.prefix << " is exported by nothing in " << r.folder;
    }
}

}  // namespace
