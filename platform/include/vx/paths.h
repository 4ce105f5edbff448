// Where the program keeps its data: the application root (the data home),
// found once per process from VEXLUME_HOME, an installed layout around the
// executable, or the per-user default; and the start-up redirect that turns
// a stored "data.home" setting into VEXLUME_HOME. A source checkout is never
// taken for a data home. The output folders below the root are built elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::paths {

// The full path of the running executable (/proc/self/exe); empty when the
// system cannot tell.
std::filesystem::path executable_path();

// The data home used when neither VEXLUME_HOME nor a stored choice names one:
// the first of the executable's folder and its three nearest ancestors that
// looks like an installed root, else ${XDG_DATA_HOME:-~/.local/share}/vexlume,
// else the executable's folder ("." when even that is unknown).
std::filesystem::path default_home_dir();

// True when `dir` holds a folder (links followed) named "models" or "worker",
// tested in that order: the marks of an installed root. Anything that cannot
// be examined counts as absent. Changes nothing.
bool looks_like_app_root(const std::filesystem::path& dir);

// The application root, resolved on first use and fixed for the process:
// VEXLUME_HOME (when valid UTF-8 and not blank, used as set), else
// default_home_dir(). Not made absolute or checked; the per-user default is
// created when missing, nothing else is. Safe from any thread.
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

// `path` made absolute and resolved through every part that exists (links
// followed); the missing rest appended as written. Nothing when a link
// dangles, a ".." follows a missing part or the path holds a NUL, since none
// of them can be judged.
std::optional<std::filesystem::path> resolve_existing_ancestors(const std::filesystem::path& path);
// `path` lies in `folder` or is it, both resolved, compared part by part.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The part-by-part comparison every "does this lie in that folder" check of
// the program makes. Empty and "." parts say nothing about where a path lies
// (a trailing separator, "a/./b") and are passed over; everything else,
// ".." and links included, is compared as written, so both sides are paths
// resolved already (resolve_existing_ancestors, canonical) or normalised the
// same way. The parts of `path` below `folder` (empty when `path` is
// `folder`), nothing when `path` lies elsewhere.
std::optional<std::filesystem::path> parts_below(const std::filesystem::path& path,
                                                 const std::filesystem::path& folder);
// parts_below(path, folder) is something: `path` lies in `folder` or is it.
// One resolved path can be held against several folders this way without
// resolving it again for each.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Where a path text given relative to a folder of the program lands: an
// absolute (or empty) path as it stands, a relative one below `base`, never
// the process's working folder.
std::filesystem::path anchored(const std::filesystem::path& path, const std::filesystem::path& base);
// The place a path text of a flow, a tool argument or a node's output names:
// anchored below the data home.
std::filesystem::path in_data_home(const std::filesystem::path& path);

namespace testing {
// Forgets the resolved root so the next app_root() resolves again. Tests only;
// no other thread may be using app_root() at the time.
void reset();
}  // namespace testing

}  // namespace vx::paths
