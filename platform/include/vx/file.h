// Whole files: opening a regular file for reading without blocking, up to a
// size, and reading one into memory (a FIFO or a device is refused, never
// waited on), writing all of a buffer to a descriptor, the hidden sibling names that writers create next to a target,
// writes that never leave a half-written file behind (a sibling is written,
// flushed and renamed over the target) and the rename that never replaces.
// Failures are the system's error codes; their message() is the system's text,
// and read_failure_text names the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vx {

// An owned descriptor, closed with the object.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    // Closes now; the error of close(2), or 0.
    int close();

private:
    int fd_;
};

// A regular file opened for reading, and its size when it was opened.
struct RegularFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens `path` for reading (a link is followed) without blocking, so that a
// FIFO or a device planted at the name fails at once instead of waiting for a
// writer or never ending: anything but a regular file fails with EINVAL, a
// folder with EISDIR, a file larger than `max_bytes` with EFBIG. The
// descriptor handed back reads blocking again. Every reader of a user's or the
// program's files opens them through this (or read_file). Without
// `follow_links` a link at the name fails with ELOOP.
std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path,
                                                         std::size_t max_bytes = SIZE_MAX, bool follow_links = true);

// The whole content of the regular file at `path`, opened by open_regular; a
// file that grows past `max_bytes` while it is read fails with EFBIG too.
// Documents are read with their bound of vx/read_limits.h.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = SIZE_MAX);

// A failure of open_regular or read_file as a text that names the file: "not
// a regular file" (a FIFO, a device), "larger than the bound" or the system's
// text.
std::string read_failure_text(const std::filesystem::path& path, const std::error_code& error,
                              std::size_t max_bytes);

// What stands at `path`, a link followed, when a writer must not put a file
// in its place: EINVAL for a FIFO, a device or a socket, EISDIR for a folder.
// Nothing for a regular file, a dangling link or no file at all. Writers that
// put a file at a name they do not write themselves (ffmpeg's outputs) ask
// this before they start and again before they rename.
std::optional<std::error_code> unreplaceable_target(const std::filesystem::path& path);

// A failure of a write to `path` as a text that names the file: "not a
// regular file, not replaced" (EINVAL) or the system's text.
std::string write_failure_text(const std::filesystem::path& path, const std::error_code& error);

// The first of a SQLite database's files (the database `db` itself, its
// "-journal" and its "-wal") that exists as something other than a regular
// file, links followed, or nothing: SQLite's first read of a FIFO there would
// wait for a writer for ever, so the database is not opened then.
std::optional<std::filesystem::path> non_regular_database_file(const std::filesystem::path& db);

// open(2) close-on-exec, again after EINTR.
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);
// open_file with O_NOFOLLOW: a link at the last component fails with ELOOP.
std::expected<UniqueFd, std::error_code> open_no_follow(const std::filesystem::path& path, int flags,
                                                        mode_t mode = 0600);

// fsync(2) of a descriptor.
std::expected<void, std::error_code> sync_fd(int fd);

// Writes every byte to `fd`, again after EINTR and short writes; a write that
// takes nothing fails with EIO.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Creates or truncates `path` (close-on-exec) and writes `bytes`; no sync. A
// FIFO or a device at the name (a link followed) fails with EINVAL, untouched.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode = 0644);

// `stem` + `tail` within NAME_MAX (255 bytes): the stem gives way, cut at a
// character's start, then the tail. For names made from a user's file name
// plus a suffix of ours.
std::string fit_file_name(std::string stem, std::string_view tail);

// A fresh hidden name in the folder of `target`:
// ".<target stem>.part-<16 random hex digits><ending>". Writers create it with
// O_EXCL and pick another on EEXIST. The ending is the extension a program
// needs to see (".mp4" for ffmpeg), ".tmp" where nothing reads the name.
std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view ending = ".tmp");
// Whether `name` has the shape of a unique_sibling name (any stem and ending).
bool is_unique_sibling_name(std::string_view name);

struct AtomicWrite {
    mode_t mode = 0644;         // of a new file, less the umask
    bool keep_mode = false;     // an existing target's permission bits carry over to the new file
    bool follow_links = false;  // a link at the target: false replaces the link, true writes its final target
    bool no_replace = false;    // an existing target is left alone and the write fails with EEXIST
    bool sync = true;           // the file and then its folder are flushed to disk
};

// Writes `bytes` to `path` through a unique sibling (created exclusively, no
// link followed), renamed over the target. The folder must exist. A target
// that is a FIFO, a device or a socket (with `follow_links`: a link's final
// target that is one) is not replaced: EINVAL. On failure the target is
// untouched and the sibling removed.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       const AtomicWrite& how = {});

// The step of an atomic write that failed: creating, writing or flushing the
// sibling, or renaming it over the target.
enum class AtomicStep { write, publish };
struct AtomicWriteFailure {
    AtomicStep step;
    std::error_code error;
};

// write_file_atomic through the caller's sibling `temp` (in the target's
// folder), created or truncated and never opened through a link, so a sibling
// left behind by an earlier failure is simply reused. The caller keeps two
// writes from sharing one `temp` at the same time. On failure the target is
// untouched and `temp` removed (unless it could not be opened at all).
std::expected<void, AtomicWriteFailure> write_file_atomic_via(const std::filesystem::path& path,
                                                              const std::filesystem::path& temp,
                                                              std::string_view bytes, const AtomicWrite& how = {});

// A folder held open, whose files are then reached by their names alone: no
// path is built, split or walked again for each, which counts where one
// folder takes thousands of small files (the node cache). A name is one plain
// component; a longer one than a name may be fails with ENAMETOOLONG. The
// folder stays the one opened even when it is moved or removed meanwhile (a
// removed one takes no new file: ENOENT).
class OpenFolder {
public:
    // The existing folder at `dir`.
    static std::expected<OpenFolder, std::error_code> open(const std::filesystem::path& dir);
    const std::filesystem::path& path() const { return path_; }
    // read_file of the file `name` in the folder (a regular file only).
    std::expected<std::string, std::error_code> read(std::string_view name, std::size_t max_bytes = SIZE_MAX) const;
    // write_file_atomic of the file `name` in the folder, its sibling made
    // there too; a link at the name is replaced (`how.follow_links` is not
    // looked at).
    std::expected<void, std::error_code> write_atomic(std::string_view name, std::string_view bytes,
                                                      const AtomicWrite& how = {}) const;

private:
    OpenFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

// Renames `from` to `to` unless something (even a dangling link) exists at
// `to`, which fails with EEXIST. File systems without RENAME_NOREPLACE get
// link() and then the removal of `from`: link() never replaces either. On
// failure `from` stays where it was.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Creates the missing folders of `dir`, each 0700 (less the umask); folders
// that exist stay as they are. A failure names the folder: error ENOTDIR when
// something else stands there, else the system's error of mkdir.
struct DirFailure {
    std::filesystem::path at;
    std::error_code error;
};
std::expected<void, DirFailure> create_private_dirs(const std::filesystem::path& dir);

// A folder that must be ours alone (keys, tokens): made 0700, with each of
// its missing parents 0700 too, when absent, tightened to 0700 when ours and looser, refused when it
// is no folder or another user's. The failure is a short reason.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

namespace file_testing {
// Test-only fault: while set, an atomic write to a file of this name writes
// half of its bytes to the sibling and then fails with EIO, as a full disk
// would. The empty name turns the fault off.
void fail_atomic_writes_to(std::string file_name);
}  // namespace file_testing

}  // namespace vx
