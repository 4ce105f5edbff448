// ffmpeg/ffprobe discovery: override and saved-path slots, PATH search and the
// install folders, and the process command built from the result.
#include "vx/ffmpeg/ffmpeg_exe.h"

#include "vx/utf8.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

// Turns two process-wide slots, the environment and the disk into a program path. Each slot has
// its own mutex, held only for the copy. The ffprobe look-up and the command builders all go
// through resolve_ffmpeg_path, so a changed slot or variable takes effect with the next command
// built. The probe in discovery.cpp calls back into this search while it holds its own lock.
extern char** environ;

namespace fs = std::filesystem;

namespace vx::app::ffmpeg {

void invalidate_ffmpeg_probe();  // discovery.cpp

namespace {
std::mutex g_override_mu;
std::optional<fs::path> g_override;
std::mutex g_saved_mu;
std::optional<fs::path> g_saved;

bool path_exists(const fs::path& p) {
    // With an error code a folder that cannot be read counts as missing instead of throwing.
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    // Folders often carry the execute bit too, so the regular file test is needed as well.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A variable's value, unset when missing or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utf8::valid(v)) return std::nullopt;
    return std::string(v);
}

// "ffmpeg_path" in any letter case.
std::optional<std::string> ffmpeg_path_variable() {
    constexpr std::string_view key = "ffmpeg_path";
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Equal length is checked first, which keeps entry[i] below in range; "FFMPEG_PATH=/x" has
        // its sign at 11, the key's length.
        if (eq != key.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(entry[i])) == key[i];
        if (!same) continue;
        auto value = entry.substr(eq + 1);
        // The first matching spelling decides, even when its value is unusable.
        if (!utf8::valid(value)) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

constexpr const char* kInstallFolders[] = {"/usr/local/bin", "/usr/bin", "/opt/ffmpeg/bin", "/snap/bin"};
}  // namespace

void set_discovered_ffmpeg(std::optional<fs::path> path) {
    std::lock_guard lock(g_override_mu);
    g_override = std::move(path);
}

std::optional<fs::path> discovered_ffmpeg() {
    std::lock_guard lock(g_override_mu);
    return g_override;
}

void set_saved_ffmpeg_path(std::optional<fs::path> path) {
    {
        std::lock_guard lock(g_saved_mu);
        g_saved = std::move(path);
    }
    // Called after the slot's lock is released: a running probe holds the cache lock and reads
    // this slot, so holding both here could deadlock.
    invalidate_ffmpeg_probe();
}

std::optional<fs::path> saved_ffmpeg_path() {
    std::lock_guard lock(g_saved_mu);
    return g_saved;
}

std::optional<fs::path> find_in_path(std::string_view name) {
    auto path = env_text("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        // For "/a::/b" the folders tried are /a and /b; the empty entry, by custom the current
        // folder, is skipped.
        if (!dir.empty()) {
            fs::path candidate = fs::path(std::string(dir)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_ffmpeg_path() {
    if (auto v = ffmpeg_path_variable()) return fs::path(*v);
    if (auto o = discovered_ffmpeg()) return o;
    // A saved path that has since vanished falls through to the search instead of failing.
    if (auto s = saved_ffmpeg_path(); s && path_exists(*s)) return s;
    if (auto p = find_in_path("ffmpeg")) return p;
    for (const char* dir : kInstallFolders) {
        fs::path candidate = fs::path(dir) / "ffmpeg";
        if (is_executable_file(candidate)) return candidate;
    }
    if (auto home = env_text("HOME")) {
        fs::path candidate = fs::path(*home) / ".local" / "bin" / "ffmpeg";
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> ffprobe_exe() {
    auto ff = resolve_ffmpeg_path();
    if (!ff) return std::nullopt;
    fs::path beside = ff->parent_path() / "ffprobe";
    // A bare name has no folder, and "beside" would then mean the current one, so PATH is searched
    // instead.
    if (ff->has_parent_path() && path_exists(beside)) return beside;
    return find_in_path("ffprobe");
}

std::string ffmpeg_command() {
    auto p = resolve_ffmpeg_path();
    // The bare name leaves a missing program to show up as a start failure at the caller.
    return p ? p->string() : std::string("ffmpeg");
}

std::string ffprobe_command() {
    auto p = ffprobe_exe();
    return p ? p->string() : std::string("ffprobe");
}

vx::ProcessOptions ffmpeg_exe() {
    vx::ProcessOptions o;
    o.argv = {ffmpeg_command()};
    // ffmpeg reads key commands from its standard input, so it must not share the caller's.
    o.stdin_mode = vx::StdinMode::Null;
    o.stdout_to = vx::Output::pipe();
    o.stderr_to = vx::Output::pipe();
    return o;
}

}  // namespace vx::app::ffmpeg
