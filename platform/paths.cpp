// The application root and the start-up data-home redirect (see vx/paths.h).
// The root is resolved once under a mutex and then read through an atomic
// pointer without locking. Apart from create_dirs (vx/data_dirs.h), made for
// its callers, this file creates no folder except the one a stored
// "data.home" names and the per-user default, and never logs: it runs before
// logging matters.
#include "vx/paths.h"

#include "vx/data_dirs.h"

#include "vx/file.h"

#include "vx/utf8.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace vx::paths {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length (0 when malformed)
// and stores the code point.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The user's home folder: HOME, else the password database; empty when unknown.
fs::path user_home() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return {};
}

// ${XDG_DATA_HOME:-~/.local/share}/vexlume (a relative XDG_DATA_HOME is
// ignored, as the XDG rules say); empty when no home folder is known.
fs::path user_data_home() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return fs::path(x) / "vexlume";
    const fs::path home = user_home();
    return home.empty() ? fs::path() : home / ".local" / "share" / "vexlume";
}

// The installed root found upwards from the executable, if any.
std::optional<fs::path> installed_root() {
    const fs::path exe = executable_path();
    if (exe.empty() || !exe.has_parent_path()) return std::nullopt;
    fs::path dir = exe.parent_path();
    for (int examined = 0; examined < 4; ++examined) {
        if (looks_like_app_root(dir)) return dir;
        fs::path up = dir.parent_path();
        if (up.empty() || up == dir) break;
        dir = std::move(up);
    }
    return std::nullopt;
}

// Resolves the root from scratch (the steps of app_root()).
fs::path resolve_root() {
    if (const char* env = std::getenv("VEXLUME_HOME")) {
        std::string_view v(env);
        if (vx::utf8::valid(v) && !trim_white_space(v).empty()) return fs::path(std::string(v));
    }
    if (auto root = installed_root()) return *root;
    fs::path home = user_data_home();
    if (home.empty()) return default_home_dir();
    (void)vx::create_private_dirs(home);  // a failure shows where the home is used
    return home;
}

std::mutex g_root_mutex;
std::atomic<const fs::path*> g_root{nullptr};

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// The trimmed "data.home" value of the database at `db`, empty on any failure.
std::string read_data_home(const fs::path& db_path) {
    if (vx::non_regular_database_file(db_path)) return {};  // the kernel refuses it with its name
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    if (rc != SQLITE_OK) return {};
    sqlite3_stmt* st_raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT value FROM settings WHERE key = 'data.home'", -1,
                           &st_raw, nullptr) != SQLITE_OK)
        return {};
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> st(st_raw);
    if (sqlite3_step(st.get()) != SQLITE_ROW) return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    if (!text) return {};
    const int n = sqlite3_column_bytes(st.get(), 0);
    return std::string(trim_white_space(std::string_view(text, static_cast<size_t>(n))));
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    if (!vx::utf8::valid(text)) {
        constexpr std::string_view ascii = " \t\n\v\f\r";
        const size_t b = text.find_first_not_of(ascii);
        if (b == std::string_view::npos) return {};
        return text.substr(b, text.find_last_not_of(ascii) - b + 1);
    }
    size_t begin = 0;
    char32_t cp = 0;
    while (begin < text.size()) {
        const size_t n = decode_utf8(text, begin, cp);
        if (!is_white_space(cp)) break;
        begin += n;
    }
    size_t end = begin;  // one past the last non-space sequence
    for (size_t i = begin; i < text.size();) {
        const size_t n = decode_utf8(text, i, cp);
        i += n;
        if (!is_white_space(cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::optional<fs::path> resolve_existing_ancestors(const fs::path& path) {
    // The system would read a NUL as the end of the path: not the path that was checked.
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path resolved = absolute.root_path();
    bool existing = true;
    for (const fs::path& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (existing) {
            const fs::path next = resolved / part;
            if (auto c = fs::canonical(next, ec); !ec) {
                resolved = std::move(c);
                continue;
            }
            // A link whose target is missing: where a write would land is not ours to guess.
            if (fs::is_symlink(fs::symlink_status(next, ec))) return std::nullopt;
            existing = false;
        }
        if (part == "..") return std::nullopt;
        resolved /= part;
    }
    return resolved;
}

bool resolves_inside(const fs::path& path, const fs::path& folder) {
    const auto p = resolve_existing_ancestors(path);
    const auto f = resolve_existing_ancestors(folder);
    return p && f && lies_inside(*p, *f);
}

std::optional<fs::path> parts_below(const fs::path& path, const fs::path& folder) {
    auto said = [](const fs::path& part) { return !part.empty() && part != "."; };
    auto p = path.begin();
    for (const fs::path& f : folder) {
        if (!said(f)) continue;
        while (p != path.end() && !said(*p)) ++p;
        if (p == path.end() || *p != f) return std::nullopt;
        ++p;
    }
    fs::path rest;
    for (; p != path.end(); ++p)
        if (said(*p)) rest /= *p;
    return rest;
}

bool lies_inside(const fs::path& path, const fs::path& folder) { return parts_below(path, folder).has_value(); }

fs::path anchored(const fs::path& path, const fs::path& base) {
    return path.empty() || path.is_absolute() ? path : base / path;
}

fs::path in_data_home(const fs::path& path) { return anchored(path, data_home_dir()); }

fs::path executable_path() {
    std::array<char, PATH_MAX + 1> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    std::string path(buf.data(), static_cast<size_t>(n));
    // A binary replaced while running (an update) reads back as "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    std::error_code ec;
    if (path.ends_with(deleted) && !fs::exists(path, ec)) path.resize(path.size() - deleted.size());
    return fs::path(std::move(path));
}

fs::path default_home_dir() {
    if (auto root = installed_root()) return *root;
    if (fs::path home = user_data_home(); !home.empty()) return home;
    const fs::path exe = executable_path();
    if (exe.empty() || !exe.has_parent_path()) return fs::path(".");
    return exe.parent_path();
}

bool looks_like_app_root(const fs::path& dir) {
    for (const fs::path& sub : {fs::path("models"), fs::path("worker")}) {
        std::error_code ec;
        if (fs::is_directory(dir / sub, ec)) return true;
    }
    return false;
}

fs::path app_root() {
    if (const fs::path* root = g_root.load(std::memory_order_acquire)) return *root;
    std::lock_guard lock(g_root_mutex);
    if (const fs::path* root = g_root.load(std::memory_order_relaxed)) return *root;
    auto* resolved = new fs::path(resolve_root());
    g_root.store(resolved, std::memory_order_release);
    return *resolved;
}

fs::path data_home_dir() { return app_root(); }

void apply_data_home_setting(const fs::path& kernel_db_path) {
    if (std::getenv("VEXLUME_HOME") != nullptr) return;
    if (kernel_db_path.empty() || !vx::utf8::valid(kernel_db_path.native())) return;
    std::error_code ec;
    if (!fs::is_regular_file(kernel_db_path, ec)) return;
    const std::string home = read_data_home(kernel_db_path);
    if (home.empty() || home.find('\0') != std::string::npos) return;
    if (!vx::create_private_dirs(fs::path(home))) return;
    ::setenv("VEXLUME_HOME", home.c_str(), 1);
}

namespace testing {
void reset() {
    std::lock_guard lock(g_root_mutex);
    delete g_root.exchange(nullptr, std::memory_order_acq_rel);
}
}  // namespace testing

void create_dirs(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    const auto home = normalize_path(data_home_dir());
    const auto target = normalize_path(dir);
    if (!home || !target || !lies_inside(*target, *home)) {
        fs::create_directories(dir, ec);
        return;
    }
    if (auto made = vx::create_private_dirs(*target); !made) ec = made.error().error;
}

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
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}


}  // namespace vx::paths
