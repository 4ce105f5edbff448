// The bundled workers and sample plugin put into the data home
// (vx/shell/bundled.h). A worker goes in as a hard link when the data home is
// on the same file system, else as a copy; either is made under a hidden
// sibling name and renamed into place. A folder is built beside its target
// and swapped in with one RENAME_EXCHANGE; the old one is removed afterwards.
#include "vx/shell/bundled.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/log.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace vx::app {
namespace {

// The workers of our own engines and where the program runs them from (the
// built-in locations of the worker table).
struct BundledWorker {
    std::string_view file;
    std::string_view place;  // under the data home
};
constexpr BundledWorker kWorkers[] = {
    {"vexlume-flux-worker", "target/release"},
    {"vexlume-cosyvoice3-worker", "worker/cosyvoice3-worker/target/release"},
};
// The sample plugins, installed by the built-in plugin registry from
// <data home>/config/samples/<name>.
constexpr std::string_view kSamples[] = {"text-tools"};

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Missing, or a regular file older than `source`. Anything else (a link, a
// folder, a newer file) is somebody's own and stays.
bool file_wants(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    if (st.type() == fs::file_type::not_found) return true;
    if (st.type() != fs::file_type::regular) return false;
    const auto have = fs::last_write_time(target, ec);
    if (ec) return false;
    const auto bundled = fs::last_write_time(source, ec);
    return !ec && have < bundled;
}

bool folder_wants(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    if (st.type() == fs::file_type::not_found) return true;
    if (st.type() != fs::file_type::directory) return false;
    std::error_code walk;
    for (auto it = fs::recursive_directory_iterator(source, walk); !walk && it != fs::recursive_directory_iterator();
         it.increment(walk)) {
        if (!it->is_regular_file(ec)) continue;
        const fs::path mine = target / it->path().lexically_relative(source);
        const auto kind = fs::symlink_status(mine, ec).type();
        if (kind == fs::file_type::not_found) return true;
        if (kind != fs::file_type::regular) return false;
        const auto have = fs::last_write_time(mine, ec);
        if (!ec && have < it->last_write_time(ec) && !ec) return true;
    }
    return false;
}

std::expected<void, std::string> install_file(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    vx::paths::create_dirs(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
    const fs::path part = vx::unique_sibling(target);
    fs::create_hard_link(source, part, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(source, part, ec);
        if (!ec) {
            fs::permissions(part, fs::status(source).permissions(), ec);
            if (!ec) fs::last_write_time(part, fs::last_write_time(source), ec);
        }
    }
    if (!ec) fs::rename(part, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return std::unexpected(fmt::format("{}: {}", target.string(), ec.message()));
    }
    return {};
}

// `root` and every folder below it (links not followed) 0700.
std::expected<void, std::string> make_folders_private(const fs::path& root) {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<void, std::string> install_folder(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    vx::paths::create_dirs(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
    const fs::path part = vx::unique_sibling(target);
    auto fail = [&](std::string why) {
        std::error_code ignored;
        fs::remove_all(part, ignored);
        return std::unexpected(fmt::format("{}: {}", target.string(), why));
    };
    fs::copy(source, part, fs::copy_options::recursive, ec);
    if (ec) return fail(ec.message());
    // The copy takes the installation's folder modes; the data home's own are 0700.
    if (auto kept = make_folders_private(part); !kept) return fail(kept.error());
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(part, target, ec);
        return ec ? fail(ec.message()) : std::expected<void, std::string>{};
    }
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        return fail(std::strerror(errno));
    fs::remove_all(part, ec);  // the old folder, now under the hidden name
    return {};
}

}  // namespace

std::vector<BundledItem> bundled_items(const fs::path& exe_dir, const fs::path& data_home) {
    std::vector<BundledItem> out;
    for (const auto& w : kWorkers) {
        for (const fs::path& at : {exe_dir / w.file, exe_dir.parent_path() / "workers" / "engines" / w.file}) {
            if (!is_file(at)) continue;
            out.push_back({std::string(w.file), at, data_home / w.place / w.file, false});
            break;
        }
    }
    for (std::string_view s : kSamples) {
        const fs::path at = exe_dir / "samples" / s;
        std::error_code ec;
        if (fs::is_directory(at, ec))
            out.push_back({std::string(s), at, data_home / "config" / "samples" / s, true});
    }
    return out;
}

BundleOutcome install_bundled(const std::vector<BundledItem>& items) {
    BundleOutcome out;
    for (const auto& item : items) {
        std::error_code ec;
        if (fs::equivalent(item.source, item.target, ec)) continue;  // an installation that is its own data home
        try {
            if (!(item.folder ? folder_wants(item.source, item.target) : file_wants(item.source, item.target)))
                continue;
            auto done = item.folder ? install_folder(item.source, item.target) : install_file(item.source, item.target);
            if (done)
                out.installed.push_back(item.name);
            else
                out.failed.push_back(fmt::format("{}: {}", item.name, done.error()));
        } catch (const std::exception& e) {
            out.failed.push_back(fmt::format("{}: {}", item.name, e.what()));
        }
    }
    return out;
}

void install_bundled_items() {
    const fs::path exe = vx::paths::executable_path();
    if (exe.empty()) return;
    const fs::path home = vx::paths::data_home_dir();
    const BundleOutcome done = install_bundled(bundled_items(exe.parent_path(), home));
    for (const auto& name : done.installed) VX_INFO("vexlume", "bundled {} installed into {}", name, home.string());
    for (const auto& why : done.failed) VX_WARN("vexlume", "bundled item not installed: {}", why);
}

}  // namespace vx::app
