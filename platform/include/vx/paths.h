// Where the program keeps its data: the application root (the data home),
// found once per process from VEXLUME_HOME or the executable's location, and
// the start-up redirect that turns a stored "data.home" setting into
// VEXLUME_HOME. The output folders below the root are built elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vx::paths {

// The full path of the running executable (/proc/self/exe); empty when the
// system cannot tell.
std::filesystem::path executable_path();

// The folder that holds the running executable; "." when the executable's
// path or its parent cannot be determined (the default data home).
std::filesystem::path default_home_dir();

// A sub-folder of a source checkout that no installed layout contains; one of
// the three marks of an application root (after "models" and "worker").
inline constexpr std::string_view kCheckoutMarker = "app/include";

// True when `dir` holds a folder (links followed) named "models", "worker" or
// kCheckoutMarker, tested in that order. Anything that cannot be examined
// counts as absent. Changes nothing.
bool looks_like_app_root(const std::filesystem::path& dir);

// The application root, resolved on first use and fixed for the process:
// VEXLUME_HOME (when valid UTF-8 and not blank, used as set), else the first of
// the executable's folder and its three nearest ancestors that looks like a
// root, else the executable's folder, else the checkout this was built from.
// Not made absolute, not checked, nothing created. Safe from any thread.
std::filesystem::path app_root();

// A copy of app_root(): the accessor the rest of the program uses.
std::filesystem::path data_home_dir();

// The start-up redirect, run once before anything asks for app_root(). Unless
// VEXLUME_HOME is present (even empty), reads the 'data.home' setting from the
// kernel database at `kernel_db_path` (opened read-only, never created), and
// when its trimmed value is not empty creates that folder with its parents and
// sets VEXLUME_HOME to it. Every failure leaves the environment unchanged,
// silently.
void apply_data_home_setting(const std::filesystem::path& kernel_db_path);

// `text` without Unicode white space (the White_Space property) at either end.
// Text that is not valid UTF-8 is trimmed of ASCII white space only.
std::string_view trim_white_space(std::string_view text);

// `path` made absolute against the current folder and normalised lexically
// ("." dropped, ".." folded into the component before it, links not
// resolved); nothing when the current folder cannot be read. ".." at the
// root stays at the root.
std::optional<std::filesystem::path> normalize_path(const std::filesystem::path& path);

namespace testing {
// Forgets the resolved root so the next app_root() resolves again. Tests only;
// no other thread may be using app_root() at the time.
void reset();
}  // namespace testing

}  // namespace vx::paths
