// PrivateDir over mkdtemp (which makes the folder 0700) and remove_all.
#include "vx/private_dir.h"

#include "vx/data_dirs.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace vx {

// create makes the parent, then lets mkdtemp replace the trailing X characters in tmpl with a
// unique name. The resulting object owns the folder and deletes it with its contents when
// destroyed.
std::expected<PrivateDir, std::string> PrivateDir::create(const fs::path& parent, std::string_view prefix) {
    std::error_code ec;
    vx::paths::create_dirs(parent, ec);
    std::string tmpl = (parent / fmt::format("{}{}", prefix, std::string(kNameChars, 'X'))).string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string(std::strerror(errno)));
    return PrivateDir(fs::path(tmpl));
}

PrivateDir& PrivateDir::operator=(PrivateDir&& o) noexcept {
    if (this != &o) {
        // The old folder moves into gone, whose destructor removes it when this block ends.
        PrivateDir gone(std::move(*this));
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

PrivateDir::~PrivateDir() {
    if (path_.empty()) return;
    // With an error code, a failed removal is ignored instead of throwing from the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace vx
