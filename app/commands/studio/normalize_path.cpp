// normalize_path: see normalize_path.h.
#include "commands/studio/normalize_path.h"

#include <system_error>

namespace fs = std::filesystem;

namespace vx::app::studio {

// Rebuilds the path from its root one component at a time, so ".." removes what was added last:
// "/a/./b/../c" grows to "/a", "/a/b", back to "/a", then "/a/c".
std::optional<fs::path> normalize_path(const fs::path& path) {
    fs::path abs = path;
    if (!abs.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return std::nullopt;
        abs = cwd / path;
    }
    fs::path out = abs.root_path();
    for (const fs::path& part : abs.relative_path()) {
        // A trailing slash yields an empty last part, which would otherwise append a separator.
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}

}  // namespace vx::app::studio
