// Name rules and folder walks of the dataset image and saved graph listings.
// Names are judged as the raw bytes of the path's last component.
#include "vx/utf8.h"
#include "vx/records/folder_listing.h"

#include "vx/paths.h"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace vx::records {

namespace {

// The last component of the path ("." components and trailing separators
// aside); none for a path that ends in ".." or is a root.
std::optional<std::string> name_of(const fs::path& path) {
    std::optional<fs::path> last;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == ".." || *last == path.root_name() || *last == path.root_directory())
        return std::nullopt;
    return last->native();
}

struct Split {
    std::string_view stem;
    std::string_view extension;
};

// The name around its last "."; none without one, or when the only "." is
// the first character.
std::optional<Split> split_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return Split{name.substr(0, dot), name.substr(dot + 1)};
}

template <class Visit>
void walk(const fs::path& folder, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        visit(it->path());
    }
}

}  // namespace

bool is_dataset_image(const fs::path& path) {
    auto name = name_of(path);
    if (!name) return false;
    auto split = split_extension(*name);
    if (!split) return false;
    return split->extension == "jpeg" || split->extension == "jpg" || split->extension == "png";
}

std::optional<std::string> saved_graph_name(const fs::path& entry) {
    auto name = name_of(entry);
    if (!name) return std::nullopt;
    auto split = split_extension(*name);
    if (!split || split->extension != "json" || !vx::utf8::valid(split->stem))
        return std::nullopt;
    return std::string(split->stem);
}

std::vector<fs::path> list_image_files(const fs::path& folder) {
    std::vector<fs::path> out;
    walk(folder, [&](const fs::path& p) {
        if (is_dataset_image(p)) out.push_back(p);
    });
    return out;
}

std::vector<std::string> list_saved_graph_names(const fs::path& folder) {
    std::vector<std::string> out;
    walk(folder, [&](const fs::path& p) {
        if (auto name = saved_graph_name(p)) out.push_back(std::move(*name));
    });
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vx::records
