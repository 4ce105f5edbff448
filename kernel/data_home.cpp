// Data-home commands. The write test uses a fresh name opened with
// O_CREAT|O_EXCL|O_NOFOLLOW and removed after, so a file or symlink planted in
// the chosen folder can never redirect the write; nothing else is touched.
#include "vx/kernel/data_home.h"

#include "vx/data_layout.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/kernel/settings.h"
#include "vx/file.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vx::kernel {

namespace fs = std::filesystem;

namespace {

std::string system_message(int err) { return std::error_code(err, std::system_category()).message(); }

// Writes "ok" into a new, uniquely named file in `dir` and removes it again.
// Empty on success, else the system's message.
std::string write_test(const fs::path& dir) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        fs::path probe = vx::unique_sibling(dir / "write-test");
        auto fd = vx::open_no_follow(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!fd) {
            err = fd.error().value();
            continue;
        }
        auto written = vx::write_all(fd->get(), "ok");
        err = written ? 0 : written.error().value();
        if (int closed = fd->close(); closed != 0 && err == 0) err = closed;
        ::unlink(probe.c_str());  // a failed removal is ignored
        return err == 0 ? std::string() : system_message(err);
    }
    return system_message(err);
}

}  // namespace

namespace {
std::mutex g_notice_mu;
std::optional<std::string> g_notice;
}  // namespace

void set_start_notice(std::string text) {
    std::lock_guard lock(g_notice_mu);
    g_notice = std::move(text);
}

namespace commands {

std::expected<Json, std::string> set_data_home(const Kernel& kernel, const std::string& path) {
    std::string trimmed(vx::paths::trim_white_space(path));
    if (!trimmed.empty()) {
        if (trimmed.front() != '/') return std::unexpected(std::string(msg::kNeedFullPath));
        if (auto made = vx::create_private_dirs(trimmed); !made)
            return std::unexpected(fmt::format(msg::kCannotCreateDir, made.error().error.message()));
        if (auto failure = write_test(trimmed); !failure.empty())
            return std::unexpected(fmt::format(msg::kDirNotWritable, failure));
    }
    if (auto ok = vx::kernel::set_setting(kernel, "data.home", trimmed); !ok) return std::unexpected(ok.error());
    return Json(nullptr);
}

std::expected<Json, std::string> data_home_info(const Kernel& kernel) {
    auto db = kernel.db();
    if (!db) return std::unexpected(std::string(msg::kDatabaseNotAvailable));
    DataHomeInfo info;
    auto rows = db_query<std::string>(*db, sql::kDataHomeSetting, {}, text_from_row);
    info.custom = rows && !rows->empty() && !vx::paths::trim_white_space(rows->front()).empty();
    info.default_home = vx::paths::default_home_dir().string();
    fs::path home = vx::paths::app_root();
    info.home = home.string();
    info.models = vx::layout::path_in(home, vx::layout::Place::models).string();
    {
        std::lock_guard lock(g_notice_mu);
        info.notice = g_notice;
    }
    return vx::to_json_value(info);
}

}  // namespace commands
}  // namespace vx::kernel
