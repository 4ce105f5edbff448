// The file steps of an install: the folder copy of a local source (links
// followed, a folder met again on its own path refused), the zip unpacked by
// the checked extraction, the lift of one wrapping folder, and the manifest
// check of the installed folder.
#include "vx/flow/install/install.h"

#include "vx/archive/extract.h"
#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/flow/install/install_messages.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/graph/plugin_check.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace vx::app::install {
namespace {

namespace fs = std::filesystem;
using Kind = archive::ExtractFailure::Kind;

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

std::optional<DirId> dir_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

// `open` holds the folders on the current source path and the target root.
std::expected<void, std::string> copy_tree(const fs::path& src, const fs::path& dst, std::vector<DirId>& open) {
    std::error_code ec;
    vx::paths::create_dirs(dst, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateDirFailed, ec.message()));
    fs::directory_iterator it(src, ec);
    if (ec) return std::unexpected(fmt::format(msg::kListFailed, src.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        const fs::path child = it->path();
        const fs::path target = dst / child.filename();
        std::error_code kind_ec;
        if (fs::is_directory(child, kind_ec)) {
            auto id = dir_id(child);
            if (id && std::find(open.begin(), open.end(), *id) != open.end())
                return std::unexpected(fmt::format(msg::kCopyFailed, child.string(), msg::kFolderLoop));
            if (id) open.push_back(*id);
            auto r = copy_tree(child, target, open);
            if (id) open.pop_back();
            if (!r) return r;
        } else {
            std::error_code copy_ec;
            fs::copy_file(child, target, fs::copy_options::overwrite_existing, copy_ec);
            if (copy_ec) return std::unexpected(fmt::format(msg::kCopyFailed, child.string(), copy_ec.message()));
        }
    }
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::string extract_failure_text(const archive::ExtractFailure& f, const fs::path& dest) {
    switch (f.kind) {
        case Kind::open:
            return fmt::format(msg::kOpenArchiveFailed, f.detail);
        case Kind::not_archive:
            return fmt::format(msg::kNotZip, f.detail);
        case Kind::entry:
            return fmt::format(msg::kReadEntryFailed, f.subject.empty() ? f.detail : f.subject + ": " + f.detail);
        case Kind::not_plain:  // not asked for: links become plain files here
            return fmt::format(msg::kReadEntryFailed, f.subject);
        case Kind::bad_path:
            return fmt::format(msg::kBadEntryPath, f.subject);
        case Kind::create_dir:
            return fmt::format(msg::kCreateDirFailed, f.detail);
        case Kind::create_file:
            return fmt::format(msg::kWriteFailed, (dest / f.subject).string(), f.detail);
        case Kind::data:
            return fmt::format(msg::kUnpackFailed, (dest / f.subject).string(), f.detail);
        case Kind::limit:  // an archive bomb: its entry, or the count of entries
            if (f.subject.empty()) return fmt::format(msg::kReadEntryFailed, f.detail);
            return fmt::format(msg::kUnpackFailed, (dest / f.subject).string(), f.detail);
    }
    return f.detail;
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    vx::paths::create_dirs(dst, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateDirFailed, ec.message()));
    // The target counts as open too: a source that holds it would copy its
    // own copy for ever.
    std::vector<DirId> open;
    for (const auto* p : {&src, &dst})
        if (auto id = dir_id(*p)) open.push_back(*id);
    return copy_tree(src, dst, open);
}

std::expected<void, std::string> extract_plugin_zip(const fs::path& zip, const fs::path& dest) {
    if (auto r = archive::extract_archive_file(zip, dest); !r) return std::unexpected(extract_failure_text(r.error(), dest));
    locate_plugin_manifest(dest);
    return {};
}

void locate_plugin_manifest(const fs::path& dest) {
    std::error_code ec;
    if (fs::is_regular_file(dest / "plugin.json", ec)) return;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dest, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec || entries.size() != 1 || !fs::is_directory(entries[0], ec)) return;
    // The wrapper moves aside first, so a child of the same name can take
    // its place.
    const fs::path wrapper = dest / (entries[0].filename() == ".lifting" ? ".lifting-2" : ".lifting");
    fs::rename(entries[0], wrapper, ec);
    if (ec) return;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(wrapper, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        children.push_back(it->path());
    for (const auto& c : children) {
        std::error_code move_ec;
        fs::rename(c, dest / c.filename(), move_ec);
    }
    fs::remove(wrapper, ec);
}

std::expected<void, std::string> verify_installed_plugin(const fs::path& dest) {
    const fs::path file = dest / "plugin.json";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::unexpected(std::string(msg::kNoManifest));
    auto bytes = vx::read_file(file, vx::read_limits::kJsonDocument);
    if (!bytes) return std::unexpected(fmt::format(msg::kReadManifestFailed, bytes.error().message()));
    auto manifest = flow::parse_plugin_manifest(*bytes);
    if (!manifest) return std::unexpected(fmt::format(msg::kManifestParseFailed, manifest.error()));
    if (auto checked = graph::check_plugin_manifest(*manifest); !checked)
        return std::unexpected(fmt::format(msg::kManifestRefused, checked.error()));
    return {};
}

}  // namespace vx::app::install
