// The program's own updater: the release manifest at the endpoint, versions
// by semantic-version precedence, and the install of a release: downloaded
// into a private folder through one descriptor (hashed while written), its
// minisign signature and signed version checked against the built-in key,
// unpacked from that same descriptor into a staging folder beside the
// installation folder and swapped in with one RENAME_EXCHANGE. Only https,
// or plain http to a loopback host, is spoken, redirects included. The
// texts of failures are Chinese reasons; the callers add their prefixes.
#pragma once

#include "vx/http_client/http_client.h"
#include "vx/updater/minisign.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::updater {

struct UpdaterConfig {
    std::string endpoint;  // the manifest's URL
    std::string pubkey;    // base64 of a minisign public-key file
};

struct UpdaterParams {
    http_client::Params http = {};  // user agent, stall limit
    std::string platform = "linux-x86_64";
    // Runs just before the swap, once the user's entries are in the new
    // tree: tests stop an install there as a crash would, or make the swap
    // fail with the errno it returns (0 goes on).
    std::function<int()> before_swap = {};
};

// One offered release, from the manifest.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<int64_t> date;  // pub_date in Unix seconds
    std::string url;
    std::string signature;  // base64 of a minisign signature file
};

// (downloaded, total) after every chunk; `total` from Content-Length.
using ProgressFn = std::function<void(uint64_t, std::optional<uint64_t>)>;

class Updater {
public:
    // Refuses an endpoint that is neither https nor http to a loopback host,
    // and a key that does not decode.
    static std::expected<Updater, std::string> create(UpdaterConfig config, UpdaterParams params = {});

    // The release offered when it is newer than `current`; nothing on 204 or
    // when it is not newer.
    std::expected<std::optional<Release>, std::string> check(std::string_view current) const;

    // Downloads, verifies and swaps `release` into `install_dir`, which must
    // then hold an executable at `executable` (relative) as the old one did.
    // Only what the package brings is replaced: every other entry of the
    // folder (recursively, within folders the package also has) is kept,
    // and so is a link where the package brings a folder: the package's
    // files go into the folder it leads to where it lacks them, the others
    // are left out with a log line. A folder of the user's where the package
    // brings a file, or a file where it brings a folder, is kept as well and
    // the package's entry left out with a log line, unless that entry holds
    // the program: the install then fails. From the download to its end the
    // install holds a lock on the installation that another process's
    // install or clean-up takes too: while one holds it, a second install is
    // refused (msg::kInstallBusy). After the swap the install clears, still
    // under the lock, the previous version and what earlier installs left
    // (see remove_update_leftovers). On failure the installation folder is
    // as it was and nothing is left but what could not be given back.
    std::expected<void, std::string> install(const Release& release, std::string_view current,
                                             const std::filesystem::path& install_dir,
                                             const std::filesystem::path& executable,
                                             const ProgressFn& progress = {}) const;

private:
    Updater(UpdaterConfig c, UpdaterParams p, PublicKey k)
        : config_(std::move(c)), params_(std::move(p)), key_(k) {}
    UpdaterConfig config_;
    UpdaterParams params_;
    PublicKey key_;
};

// Semantic-version precedence: whether `a` is newer than `b`; false when
// either does not parse.
bool newer_version(std::string_view a, std::string_view b);
bool valid_version(std::string_view v);

// https, or http to 127.0.0.0/8, ::1 or localhost.
bool allowed_url(std::string_view url);

// An RFC 3339 time as Unix seconds.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// The installation folder of the running program at `executable`: its
// folder, or the installation whose staging folder it lies in, where the
// swap of another process's install moved it with the previous version.
std::filesystem::path installation_of(const std::filesystem::path& executable);

// Removes what earlier installs left beside `install_dir`: the previous
// version and the folders of installs that stopped half way, after moving
// back into `install_dir` the user's entries such an install had carried
// (merged into a folder that took an entry's place). A folder that still
// holds some of them, where a name was taken, stays, with a log line.
// Only under the installation's lock: while an install of another process
// holds it, nothing is touched (that install clears at its end), and the
// log says so. While files of the user's stay away in a staging folder (its
// lock cannot be taken: a folder, a link, a socket or an immutable file at
// its name; or their places were taken), the text for the user that names
// the folder, the lock and how to get them back.
std::optional<std::string> remove_update_leftovers(const std::filesystem::path& install_dir);

}  // namespace vx::updater
