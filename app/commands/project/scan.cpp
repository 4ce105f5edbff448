// The media folder scan: every file below a folder whose extension names a
// media kind, as candidates for a project's assets. Links to folders are
// followed, but a folder already on the current path (same device and inode)
// is not entered again, so a link to an ancestor ends. Names that are not
// UTF-8 are left out (with a log line), and each folder's stale temporary
// siblings are swept.
#include "vx/project/project.h"
#include "vx/ascii.h"
#include "vx/project/project_messages.h"

#include "vx/file.h"
#include "vx/stale_siblings.h"
#include "vx/log.h"
#include "vx/utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

namespace vx::app::project {
namespace {

using FolderId = std::pair<dev_t, ino_t>;

void scan_media_folder(const fs::path& folder, const std::string& rel, std::vector<FolderId>& path,
                       std::vector<records::AssetCandidate>& out) {
    vx::remove_stale_siblings(folder);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path p = folder / it->path().filename();
        // Paths travel as JSON text: a name that is not UTF-8 would come back
        // as another name, which no command can open.
        if (!vx::utf8::valid(p.native())) {
            VX_WARN(msg::kLogTarget, msg::kNameNotUtf8, vx::utf8::lossy(p.native()));
            continue;
        }
        const std::string name = p.filename().string();
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const FolderId id{st.st_dev, st.st_ino};
            if (std::ranges::find(path, id) != path.end()) continue;
            path.push_back(id);
            scan_media_folder(p, rel.empty() ? name : rel + "/" + name, path, out);
            path.pop_back();
            continue;
        }
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        auto kind = asset_kind_for_extension(std::string_view(name).substr(dot + 1));
        if (!kind) continue;
        out.push_back({p.string(), name, std::string(*kind), rel});
    }
}

}  // namespace

std::optional<std::string_view> asset_kind_for_extension(std::string_view extension) {
    const std::string ext = vx::ascii_lower(extension);
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"png", "image"}, {"jpg", "image"}, {"jpeg", "image"}, {"bmp", "image"}, {"gif", "image"},
        {"webp", "image"}, {"mp3", "voice"}, {"wav", "voice"}, {"m4a", "voice"}, {"aac", "voice"},
        {"ogg", "voice"}, {"flac", "voice"}, {"mp4", "video"}, {"mov", "video"}, {"mkv", "video"},
        {"avi", "video"}, {"webm", "video"}, {"htm", "html"}, {"html", "html"}};
    for (auto [e, kind] : kKinds)
        if (ext == e) return kind;
    return std::nullopt;
}

Result<std::vector<records::AssetCandidate>> scan_folder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(std::string(msg::kNotAFolder));
    std::vector<records::AssetCandidate> out;
    std::vector<FolderId> path{{st.st_dev, st.st_ino}};
    scan_media_folder(fs::path(folder), "", path, out);
    std::ranges::stable_sort(out, [](const records::AssetCandidate& a, const records::AssetCandidate& b) {
        return std::tie(a.folder, a.filePath) < std::tie(b.folder, b.filePath);
    });
    return out;
}

}  // namespace vx::app::project
