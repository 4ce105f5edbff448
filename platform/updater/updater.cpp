// The check and the install. Redirects are followed here, one hop at a
// time, so every address is held to allowed_url(). The manifest is read with
// nlohmann-json directly (this library sits below the program's codec).
// The swap replaces only what the package brings: every entry of the
// installation folder that the package lacks (the data home's folders when
// they live there, the user's files) moves into the new tree first, listed
// in a journal beside it, so that the clean-up (of a later start, or of an
// install that failed) moves back whatever is left in the staging folder,
// merged into what took its place, and keeps the folder while it cannot.
#include "vx/updater/updater.h"

#include "vx/archive/extract.h"
#include "vx/file.h"
#include "vx/file_lock.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/private_dir.h"
#include "vx/read_limits.h"
#include "vx/updater/updater_messages.h"

#include <elf.h>
#include <fcntl.h>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vx::updater {
namespace {

constexpr size_t kManifestLimit = 1 << 20;

using OnResponse = std::function<std::optional<std::string>(const http_client::Response&)>;
using OnBody = std::function<std::optional<std::string>(std::string_view)>;

// The address a Location names: an absolute one of any scheme as it stands
// (allowed_url then judges it), a relative one against `base`.
std::string resolve(const std::string& base, std::string_view location) {
    if (http_client::url_scheme(location)) return std::string(location);
    const size_t scheme_end = base.find("://");
    if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + std::string(location);
    const size_t path_start = base.find('/', scheme_end + 3);
    const std::string origin = base.substr(0, path_start);
    if (location.starts_with('/')) return origin + std::string(location);
    std::string dir = path_start == std::string::npos ? "/" : base.substr(path_start);
    dir = dir.substr(0, dir.find_first_of("?#"));
    return origin + dir.substr(0, dir.rfind('/') + 1) + std::string(location);
}

// GET `url` to its final response; a handler's text stops the transfer and
// becomes the failure.
std::expected<void, std::string> get(std::string url, http_client::Params params, const OnResponse& on_response,
                                     const OnBody& on_body) {
    params.follow_redirects = false;
    for (long hop = 0; hop <= params.max_redirects; ++hop) {
        if (!allowed_url(url)) return std::unexpected(fmt::format(msg::kInsecureUrl, url));
        std::optional<std::string> next, stop;
        http_client::Handlers h;
        h.on_response = [&](const http_client::Response& r) {
            if (r.status >= 300 && r.status < 400) {
                if (auto loc = r.header("Location")) {
                    next = resolve(url, *loc);
                    return false;
                }
            }
            stop = on_response(r);
            return !stop;
        };
        h.on_body = [&](std::string_view chunk) {
            stop = on_body(chunk);
            return !stop;
        };
        auto r = http_client::perform(http_client::Request{.url = url}, h, params);
        if (stop) return std::unexpected(*stop);
        if (next) {
            url = std::move(*next);
            continue;
        }
        if (!r) return std::unexpected(fmt::format(msg::kRequestFailed, url, r.error().text));
        return {};
    }
    return std::unexpected(fmt::format(msg::kTooManyRedirects, url));
}

std::expected<std::string, std::string> text_field(const nlohmann::json& o, const char* key, bool required) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        if (required) return std::unexpected(fmt::format(msg::kManifestField, key));
        return std::string();
    }
    if (!it->is_string()) return std::unexpected(fmt::format(msg::kManifestField, key));
    return it->get<std::string>();
}

std::expected<Release, std::string> parse_manifest(const std::string& body, const std::string& platform) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format(msg::kManifestUnreadable, e.what()));
    }
    if (!doc.is_object()) return std::unexpected(fmt::format(msg::kManifestUnreadable, "不是 JSON 对象"));
    Release r;
    auto version = text_field(doc, "version", true);
    if (!version) return std::unexpected(version.error());
    r.version = *version;
    if (r.version.starts_with('v')) r.version.erase(0, 1);
    if (!valid_version(r.version)) return std::unexpected(fmt::format(msg::kBadVersion, *version));
    if (doc.contains("notes") && !doc["notes"].is_null()) {
        auto notes = text_field(doc, "notes", false);
        if (!notes) return std::unexpected(notes.error());
        r.notes = *notes;
    }
    if (doc.contains("pub_date") && !doc["pub_date"].is_null()) {
        auto date = text_field(doc, "pub_date", false);
        if (!date) return std::unexpected(date.error());
        r.date = parse_rfc3339(*date);
        if (!r.date) return std::unexpected(fmt::format(msg::kBadDate, *date));
    }
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return std::unexpected(fmt::format(msg::kManifestField, "platforms"));
    auto entry = platforms->find(platform);
    if (entry == platforms->end() || !entry->is_object()) return std::unexpected(fmt::format(msg::kNoPlatform, platform));
    auto url = text_field(*entry, "url", true);
    auto sig = text_field(*entry, "signature", true);
    if (!url) return std::unexpected(url.error());
    if (!sig) return std::unexpected(sig.error());
    r.url = *url;
    r.signature = *sig;
    return r;
}

// Whether the file at `path` is an ELF executable this machine runs: the
// class, byte order and machine of the running program, and an executable or
// position-independent type.
bool runs_here(const fs::path& path) {
    auto header = [](int fd) -> std::optional<Elf64_Ehdr> {
        Elf64_Ehdr h{};
        if (fd < 0 || ::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) return std::nullopt;
        if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
        return h;
    };
    static const std::optional<Elf64_Ehdr> self = header(vx::UniqueFd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)).get());
    auto fd = vx::open_no_follow(path, O_RDONLY);
    const auto h = fd ? header(fd->get()) : std::nullopt;
    return self && h && h->e_ident[EI_CLASS] == self->e_ident[EI_CLASS] &&
           h->e_ident[EI_DATA] == self->e_ident[EI_DATA] && h->e_machine == self->e_machine &&
           (h->e_type == ET_EXEC || h->e_type == ET_DYN);
}

std::string update_prefix(const fs::path& install_dir) { return "." + install_dir.filename().string() + ".update-"; }
std::string lock_name(const fs::path& install_dir) { return "." + install_dir.filename().string() + ".update.lock"; }

// In a staging folder: the package's tree, and the journal of the entries
// carried into it from the installation (the tree's path, then each
// entry's, each ended by a NUL).
constexpr std::string_view kTreeDir = "new";
constexpr std::string_view kJournal = "carried";

// Appends the entries below `rel` of `from` that `to` lacks; folders both
// have are looked into. An entry of `from` where `to` has another kind
// under its name (a link or a file where it has a folder, a folder where it
// has a file) goes to `other_kind` when one is given. A folder that cannot
// be read fails: what is not seen would not be carried.
std::expected<void, std::string> entries_to_carry(const fs::path& from, const fs::path& to, const fs::path& rel,
                                                  std::vector<fs::path>& out,
                                                  std::vector<fs::path>* other_kind = nullptr) {
    std::error_code ec;
    fs::directory_iterator it(from / rel, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path r = rel / it->path().filename();
        std::error_code st_ec;
        const auto there = fs::symlink_status(to / r, st_ec);
        const auto here = it->symlink_status(st_ec);
        if (!fs::exists(there)) {
            out.push_back(r);
        } else if (fs::is_directory(there) && fs::is_directory(here)) {
            if (auto deeper = entries_to_carry(from, to, r, out, other_kind); !deeper) return deeper;
        } else if (other_kind && fs::is_directory(there) != fs::is_directory(here)) {
            other_kind->push_back(r);
        }
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", (from / rel).string(), ec.message()));
    return {};
}

// Moves one entry, never over another.
bool move_entry(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The entries of `dir`, listed before any of them is moved.
std::vector<fs::path> children(const fs::path& dir, std::error_code& ec) {
    std::vector<fs::path> out;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path());
    return out;
}

// Copies the package's entries below `from` into `to`, the folder a link of
// the user's leads to, where it has nothing of that name (a folder both have
// is looked into); what is left out is logged. `rel` names `from` in the log.
void copy_through_link(const fs::path& from, const fs::path& to, const fs::path& rel) {
    std::error_code ec;
    for (const fs::path& entry : children(from, ec)) {
        const fs::path dest = to / entry.filename(), name = rel / entry.filename();
        std::error_code st;
        const auto there = fs::symlink_status(dest, st);
        if (fs::is_directory(fs::status(dest, st)) && fs::is_directory(fs::symlink_status(entry, st))) {
            copy_through_link(entry, dest, name);
        } else if (fs::exists(there)) {
            VX_WARN("vexlume::updater", msg::kLeftOutOfLink, name.string(), msg::kNameTaken);
        } else if (std::error_code cp; fs::copy(entry, dest, fs::copy_options::recursive, cp), cp) {
            fs::remove_all(dest, st);
            VX_WARN("vexlume::updater", msg::kLeftOutOfLink, name.string(), cp.message());
        }
    }
    if (ec) VX_WARN("vexlume::updater", msg::kLeftOutOfLink, rel.string(), ec.message());
}

// Moves `from` back to `to`. Where something took the place, a folder into
// a folder is merged: its children go the same way and it goes once empty;
// any other clash stays, and each entry that stays is appended to `stays`.
void merge_back(const fs::path& from, const fs::path& to, std::vector<fs::path>& stays) {
    std::error_code ec;
    const auto there = fs::symlink_status(to, ec);
    if (!fs::exists(there)) {
        fs::create_directories(to.parent_path(), ec);
        if (!move_entry(from, to)) stays.push_back(from);
        return;
    }
    if (!fs::is_directory(there) || !fs::is_directory(fs::symlink_status(from, ec))) {
        stays.push_back(from);
        return;
    }
    const size_t before = stays.size();
    for (const fs::path& entry : children(from, ec)) merge_back(entry, to / entry.filename(), stays);
    if (stays.size() == before && (ec || ::rmdir(from.c_str()) != 0)) stays.push_back(from);
}

// Gives back to `install_dir` the carried entries a staging folder still
// holds, each merged into whatever took its place meanwhile; returns what
// of the user's stays in the folder, by its place in the installation
// (nothing once everything went back).
std::vector<fs::path> return_carried(const fs::path& staging, const fs::path& install_dir) {
    std::error_code ec;
    auto journal = vx::read_file(staging / kJournal, vx::read_limits::kCarryJournal);
    if (!journal) {
        // A journal that cannot be read may list anything: the folder stays.
        if (!fs::exists(fs::symlink_status(staging / kJournal, ec))) return {};
        VX_WARN("vexlume::updater", msg::kJournalUnread, staging.string(),
                vx::read_failure_text(staging / kJournal, journal.error(), vx::read_limits::kCarryJournal));
        return {fs::path(kJournal)};
    }
    std::vector<std::string> items;
    for (size_t start = 0, end; (end = journal->find('\0', start)) != std::string::npos; start = end + 1)
        items.push_back(journal->substr(start, end - start));
    std::vector<fs::path> stays;
    if (items.empty()) return stays;
    const fs::path tree = staging / items.front();
    for (size_t i = 1; i < items.size(); ++i) {
        const fs::path from = tree / items[i];
        if (fs::exists(fs::symlink_status(from, ec))) merge_back(from, install_dir / items[i], stays);
    }
    for (fs::path& p : stays) p = p.lexically_relative(tree);  // as the installation names them
    return stays;
}

// Gives back what a staging folder holds of the user's and removes it; a
// folder that still holds some of it stays, and the log names it.
void clear_staging(const fs::path& staging, const fs::path& install_dir) {
    const std::vector<fs::path> stays = return_carried(staging, install_dir);
    if (stays.empty()) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        return;
    }
    std::string listed;
    for (size_t i = 0; i < stays.size() && i < 5; ++i) listed += (i ? "、" : "") + stays[i].string();
    if (stays.size() > 5) listed += fmt::format(" 等 {} 项", stays.size());
    VX_WARN("vexlume::updater", msg::kStagingKept, staging.string(), listed);
}

// The folder of the new version: the archive's root, or its one folder.
fs::path new_root(const fs::path& staging, const fs::path& executable) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(staging / executable, ec))) return staging;
    const std::vector<fs::path> entries = children(staging, ec);
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) return entries[0];
    return staging;
}

// The lock of an installation, in a file beside it, that every process
// holds while it touches the installation's staging folders: an install
// for its whole life (download, carry, swap, clean-up), a start's clean-up
// while it clears. Never waited for: a second install is refused, and a
// clean-up leaves the folders to the install that holds it. The holder
// removes the file as it lets go, so nothing stays beside the installation;
// whoever opened the file before that finds, once it holds it, that the
// name leads elsewhere now, and opens it again. A holder that dies drops
// the lock with its descriptor and leaves the file to the next.
class InstallLock {
public:
    static std::expected<InstallLock, std::error_code> take(const fs::path& install_dir) {
        const fs::path file = install_dir.parent_path() / lock_name(install_dir);
        for (;;) {
            auto lock = vx::lock_file(file, vx::LockWait::try_once);
            if (!lock) return std::unexpected(lock.error());
            struct stat held {}, named {};
            if (::fstat(lock->fd(), &held) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
            if (::lstat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
                return InstallLock(std::move(*lock), file);
        }
    }
    InstallLock(InstallLock&&) = default;
    ~InstallLock() {
        if (lock_.held()) ::unlink(file_.c_str());
    }

private:
    InstallLock(FileLock lock, fs::path file) : lock_(std::move(lock)), file_(std::move(file)) {}
    FileLock lock_;
    fs::path file_;
};

// The staging folders beside `install_dir`: those of installs under way,
// stopped half way or done (the previous version).
std::vector<fs::path> staging_folders(const fs::path& install_dir) {
    const std::string prefix = update_prefix(install_dir);
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(install_dir.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        if (PrivateDir::is_name_for(leaf, prefix)) out.push_back(it->path());
    }
    return out;
}

// With the installation's lock held, so that no install is under way: what
// an install stopped half way had carried out goes back first; a folder
// that still holds some of it stays.
void clear_leftovers(const fs::path& install_dir) {
    for (const fs::path& staging : staging_folders(install_dir)) clear_staging(staging, install_dir);
}

// The steps of an install, in their order.

// The release's signature, once its address is allowed. A package signed
// with another key than the built-in one is refused before any byte of it.
std::expected<Signature, std::string> accepted_signature(const Release& release, const PublicKey& key) {
    if (!allowed_url(release.url)) return std::unexpected(fmt::format(msg::kInsecureUrl, release.url));
    auto sig = parse_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    if (sig->key_id != key.id) return std::unexpected(std::string(msg::kKeyIdMismatch));
    return sig;
}

// The package in a private folder beside the installation, written through
// one descriptor and hashed as it arrives.
struct Download {
    PrivateDir dir;
    UniqueFd fd;
};
std::expected<Download, std::string> download(const Release& release, const http_client::Params& http,
                                              const fs::path& install_dir, SignedFile& signed_file,
                                              const ProgressFn& progress) {
    const fs::path parent = install_dir.parent_path();
    auto dir = PrivateDir::create(parent, update_prefix(install_dir));
    if (!dir) return std::unexpected(fmt::format(msg::kCreateFolderFailed, parent.string(), dir.error()));
    auto fd = vx::open_no_follow(dir->path() / "package", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd) return std::unexpected(fmt::format(msg::kWriteFailed, fd.error().message()));
    uint64_t downloaded = 0;
    std::optional<uint64_t> total;
    auto got = get(
        release.url, http,
        [&](const http_client::Response& r) -> std::optional<std::string> {
            if (r.status < 200 || r.status > 299)
                return fmt::format(msg::kHttpStatus, release.url, http_client::status_text(r.status));
            total = r.content_length();
            return std::nullopt;
        },
        [&](std::string_view chunk) -> std::optional<std::string> {
            if (auto w = vx::write_all(fd->get(), chunk); !w) return fmt::format(msg::kWriteFailed, w.error().message());
            signed_file.update(chunk);
            downloaded += chunk.size();
            if (progress) progress(downloaded, total);
            return std::nullopt;
        });
    if (!got) return std::unexpected(got.error());
    if (total && downloaded != *total) return std::unexpected(fmt::format(msg::kIncomplete, downloaded, *total));
    if (auto s = vx::sync_fd(fd->get()); !s)
        return std::unexpected(fmt::format(msg::kWriteFailed, s.error().message()));
    return Download{std::move(*dir), std::move(*fd)};
}

// The signature over exactly the bytes written behind the download's
// descriptor, which only this process holds, and the signed version: the
// one offered, newer than `current`.
std::expected<void, std::string> verify_package(SignedFile& signed_file, const Signature& sig, const Release& release,
                                                std::string_view current) {
    if (auto v = signed_file.verify(); !v) return v;
    const std::string version = signed_version(sig.trusted_comment);
    if (version.empty()) return std::unexpected(std::string(msg::kNoSignedVersion));
    if (version != release.version)
        return std::unexpected(fmt::format(msg::kSignedVersionDiffers, version, release.version));
    if (!newer_version(version, current)) return std::unexpected(fmt::format(msg::kNotNewer, version, current));
    return {};
}

// The package unpacked from its descriptor into a staging folder beside the
// installation, and the new version's root in it, which holds a program
// this machine runs at `executable`.
struct Staged {
    PrivateDir dir;
    fs::path root;
};
std::expected<Staged, std::string> unpack(int package, const fs::path& install_dir, const fs::path& executable) {
    const fs::path parent = install_dir.parent_path();
    auto staging = PrivateDir::create(parent, update_prefix(install_dir));
    if (!staging) return std::unexpected(fmt::format(msg::kCreateFolderFailed, parent.string(), staging.error()));
    auto unpacked = archive::extract_archive(
        package, staging->path() / kTreeDir,
        {.format = archive::Format::zip_or_tar, .keep_exec_bits = true, .plain_files_only = true});
    if (!unpacked) {
        const auto& f = unpacked.error();
        if (f.kind == archive::ExtractFailure::Kind::not_plain)
            return std::unexpected(fmt::format(msg::kNotPlainEntry, f.subject));
        return std::unexpected(
            fmt::format(msg::kExtractFailed, f.subject.empty() ? f.detail : f.subject + ": " + f.detail));
    }
    const fs::path root = new_root(staging->path() / kTreeDir, executable);
    struct stat st {};
    if (::lstat((root / executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return std::unexpected(fmt::format(msg::kNoExecutable, executable.string()));
    if (!runs_here(root / executable)) return std::unexpected(fmt::format(msg::kNotRunnable, executable.string()));
    ::chmod(root.c_str(), 0755);
    return Staged{std::move(*staging), root};
}

// What the package does not bring stays the user's: the entries that move
// into the new tree. An entry of the user's where the package brings
// another kind under its name stays the user's too and takes the place of
// the package's, which is left out here: a link where it brings a folder
// (models/ on another disk; the package's files go through the link where
// they can), a folder where it brings a file, a file where it brings a
// folder. The package's program is never left out: the install fails
// instead, as the new version could not start.
std::expected<std::vector<fs::path>, std::string> plan_carry(const fs::path& install_dir, const fs::path& root,
                                                             const fs::path& executable) {
    std::vector<fs::path> carried, other_kind;
    if (auto listed = entries_to_carry(install_dir, root, {}, carried, &other_kind); !listed)
        return std::unexpected(fmt::format(msg::kCarryFailed, listed.error()));
    auto taken = [&](const fs::path& l) {
        std::error_code ec;
        return fs::is_directory(fs::symlink_status(install_dir / l, ec)) ? msg::kFolderNameTaken : msg::kNameTaken;
    };
    for (const fs::path& l : other_kind)
        if (vx::paths::lies_inside(executable, l))
            return std::unexpected(fmt::format(msg::kCarryFailed, fmt::format("{}: {}", l.string(), taken(l))));
    for (const fs::path& l : other_kind) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(install_dir / l, ec)))
            VX_WARN("vexlume::updater", msg::kLeftOut, l.string(), taken(l));
        else if (fs::is_directory(fs::status(install_dir / l, ec)))
            copy_through_link(root / l, install_dir / l, l);
        else
            VX_WARN("vexlume::updater", msg::kLeftOutOfLink, l.string(), msg::kLinkNotFolder);
        if (fs::remove_all(root / l, ec); ec)
            return std::unexpected(
                fmt::format(msg::kCarryFailed, fmt::format("{}: {}", (root / l).string(), ec.message())));
        carried.push_back(l);
    }
    return carried;
}

// Moves the `carried` entries from the installation into the new tree at
// `root`, journaled first: from here on the staging folder is kept, and
// never removed with something of the user's in it. Returns its path; a
// move that fails gives back what went.
std::expected<fs::path, std::string> carry(PrivateDir staging, const fs::path& root, const fs::path& install_dir,
                                           const std::vector<fs::path>& carried) {
    std::string journal = fs::relative(root, staging.path()).string() + '\0';
    for (const auto& c : carried) journal += c.string() + '\0';
    if (auto w = vx::write_file_atomic(staging.path() / kJournal, journal); !w)
        return std::unexpected(fmt::format(msg::kCarryFailed, w.error().message()));
    const fs::path kept = staging.release();
    for (const fs::path& c : carried)
        if (!move_entry(install_dir / c, root / c)) {
            const std::string why = fmt::format("{}: {}", c.string(), std::strerror(errno));
            clear_staging(kept, install_dir);
            return std::unexpected(fmt::format(msg::kCarryFailed, why));
        }
    return kept;
}

// Swaps the new tree at `root` with the installation folder in one
// RENAME_EXCHANGE, once `before_swap` let it; a swap that does not happen
// gives the user's entries back from the staging folder `kept`.
std::expected<void, std::string> swap_in(const fs::path& kept, const fs::path& root, const fs::path& install_dir,
                                         const std::function<int()>& before_swap) {
    int swap_error = before_swap ? before_swap() : 0;
    if (auto dir = vx::open_no_follow(root, O_RDONLY | O_DIRECTORY); dir) ::syncfs(dir->get());
    if (swap_error == 0 && ::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0)
        swap_error = errno;
    if (swap_error == 0) return {};
    clear_staging(kept, install_dir);
    return std::unexpected(fmt::format(msg::kSwapFailed, std::strerror(swap_error)));
}

// Moves what appeared in the previous version, now at `previous`, since
// its entries were carried out into the installation after them.
void move_late(const fs::path& previous, const fs::path& install_dir) {
    std::vector<fs::path> late;
    (void)entries_to_carry(previous, install_dir, {}, late);
    for (const auto& c : late) (void)move_entry(previous / c, install_dir / c);
}

}  // namespace

std::expected<Updater, std::string> Updater::create(UpdaterConfig config, UpdaterParams params) {
    if (config.endpoint.empty()) return std::unexpected(std::string(msg::kNoEndpoint));
    if (config.pubkey.empty()) return std::unexpected(std::string(msg::kNoKey));
    if (!allowed_url(config.endpoint)) return std::unexpected(fmt::format(msg::kInsecureUrl, config.endpoint));
    auto key = parse_public_key(config.pubkey);
    if (!key) return std::unexpected(key.error());
    return Updater(std::move(config), std::move(params), *key);
}

std::expected<std::optional<Release>, std::string> Updater::check(std::string_view current) const {
    std::string body;
    long status = 0;
    auto got = get(
        config_.endpoint, params_.http,
        [&](const http_client::Response& r) -> std::optional<std::string> {
            status = r.status;
            if (r.status == 204 || (r.status >= 200 && r.status < 300)) return std::nullopt;
            return fmt::format(msg::kHttpStatus, config_.endpoint, http_client::status_text(r.status));
        },
        [&](std::string_view chunk) -> std::optional<std::string> {
            body.append(chunk);
            if (body.size() > kManifestLimit) return std::string(msg::kManifestTooLarge);
            return std::nullopt;
        });
    if (!got) return std::unexpected(got.error());
    if (status == 204) return std::optional<Release>();
    auto release = parse_manifest(body, params_.platform);
    if (!release) return std::unexpected(release.error());
    if (!newer_version(release->version, current)) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
}

std::expected<void, std::string> Updater::install(const Release& release, std::string_view current,
                                                  const fs::path& install_dir, const fs::path& executable,
                                                  const ProgressFn& progress) const {
    auto sig = accepted_signature(release, key_);
    if (!sig) return std::unexpected(sig.error());
    auto lock = InstallLock::take(install_dir);
    if (!lock && lock.error() == std::errc::operation_would_block)
        return std::unexpected(fmt::format(msg::kInstallBusy, install_dir.string()));
    if (!lock) return std::unexpected(fmt::format(msg::kLockFailed, install_dir.string(), lock.error().message()));
    SignedFile signed_file(key_, *sig);
    auto package = download(release, params_.http, install_dir, signed_file, progress);
    if (!package) return std::unexpected(package.error());
    if (auto v = verify_package(signed_file, *sig, release, current); !v) return v;
    auto staged = unpack(package->fd.get(), install_dir, executable);
    if (!staged) return std::unexpected(staged.error());
    auto carried = plan_carry(install_dir, staged->root, executable);
    if (!carried) return std::unexpected(carried.error());
    auto kept = carry(std::move(staged->dir), staged->root, install_dir, *carried);
    if (!kept) return std::unexpected(kept.error());
    if (auto swapped = swap_in(*kept, staged->root, install_dir, params_.before_swap); !swapped) return swapped;
    // The previous version now sits in the staging folder; what appeared in
    // it since the moves follows the rest, and the clean-up, still under the
    // lock, removes it with what earlier installs left (this one's download
    // folder as well).
    move_late(staged->root, install_dir);
    clear_leftovers(install_dir);
    return {};
}

fs::path installation_of(const fs::path& executable) {
    // <parent>/.<name>.update-XXXXXX/new/[<archive's folder>/]<executable>
    const fs::path folder = executable.parent_path();
    constexpr size_t kSuffix = std::string_view(".update-").size() + PrivateDir::kNameChars;
    for (const fs::path& tree : {folder, folder.parent_path()}) {
        const std::string leaf = tree.parent_path().filename().string();
        if (tree.filename() != kTreeDir || leaf.size() <= 1 + kSuffix || leaf.front() != '.') continue;
        const fs::path install = tree.parent_path().parent_path() / leaf.substr(1, leaf.size() - 1 - kSuffix);
        if (PrivateDir::is_name_for(leaf, update_prefix(install))) return install;
    }
    return folder;
}

namespace {
// The staging folders of `install_dir` that still hold entries they carried
// (their journal is there), joined for a text.
std::string folders_holding_user_files(const fs::path& install_dir) {
    std::string listed;
    std::error_code ec;
    for (const fs::path& staging : staging_folders(install_dir))
        if (fs::exists(fs::symlink_status(staging / kJournal, ec))) listed += (listed.empty() ? "" : "、") + staging.string();
    return listed;
}
}  // namespace

std::optional<std::string> remove_update_leftovers(const fs::path& install_dir) {
    if (staging_folders(install_dir).empty()) return std::nullopt;
    auto lock = InstallLock::take(install_dir);
    if (lock) {
        clear_leftovers(install_dir);
        const std::string kept = folders_holding_user_files(install_dir);
        if (kept.empty()) return std::nullopt;
        return fmt::format(msg::kUserFilesKept, kept, install_dir.string());
    }
    if (lock.error() == std::errc::operation_would_block) {
        VX_INFO("vexlume::updater", msg::kLeftoversKept, install_dir.string(), msg::kUpdateRunning);
        return std::nullopt;
    }
    VX_WARN("vexlume::updater", msg::kLeftoversKept, install_dir.string(), lock.error().message());
    const std::string away = folders_holding_user_files(install_dir);
    if (away.empty()) return std::nullopt;
    const fs::path lock_file = install_dir.parent_path() / lock_name(install_dir);
    return fmt::format(msg::kUserFilesAway, away, install_dir.string(), lock_file.string(), lock.error().message());
}

}  // namespace vx::updater
