// The whole-file reads and writes of vx/file.h over plain descriptors, all
// opened close-on-exec; reads open with O_NONBLOCK and go on only once fstat
// shows a regular file within the bound. An atomic write retries a taken
// sibling name a few times (or truncates the caller's sibling) and publishes
// with rename, or with rename_no_replace (renameat2 NOREPLACE, else link)
// when the target must not be replaced; in an open folder the same steps take
// names relative to its descriptor.
#include "vx/file.h"
#include "vx/file_messages.h"
#include "vx/read_limits.h"
#include "vx/stale_siblings.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

namespace fs = std::filesystem;

namespace vx {
namespace {

constexpr int kNameAttempts = 16;

std::error_code sys(int err) { return std::error_code(err, std::system_category()); }
std::unexpected<std::error_code> fail(int err) { return std::unexpected(sys(err)); }

using Fd = UniqueFd;

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The path the bytes end up at when links are followed.
fs::path final_target(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path target = fs::weakly_canonical(p, ec);
    return ec ? p : target;
}

std::atomic<bool> g_fault_armed{false};
std::mutex g_fault_mu;
std::string g_fault_name;

bool fault_injected(std::string_view target) {
    if (!g_fault_armed.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(g_fault_mu);
    return target.substr(target.rfind('/') + 1) == g_fault_name;
}

// The folder part of a path's text as parent_path() gives it ("" for a bare
// name, "/" for a name in the root), cut from the text: splitting a whole path
// into its parts costs more than the rest of a small write.
std::string_view folder_of(std::string_view whole) {
    std::size_t end = whole.rfind('/');
    if (end == std::string_view::npos) return {};
    while (end > 0 && whole[end - 1] == '/') --end;
    return end == 0 ? whole.substr(0, 1) : whole.substr(0, end);
}

// The stem of a file name as fs::path::stem gives it: the name up to its last
// dot, unless that dot starts the name; "." and ".." are their own stems.
std::string_view stem_of(std::string_view name) {
    if (name == "..") return name;
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

constexpr std::size_t kMaxName = 255;

// How much of `stem` is left when `room` bytes are all it may take: it is cut
// at a character's start.
std::size_t fitting_length(std::string_view stem, std::size_t room) {
    if (stem.size() <= room) return stem.size();
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// unique_sibling's name as text, made in one buffer.
std::string sibling_text(std::string_view whole, std::string_view ending) {
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }()};
    constexpr std::string_view kMark = ".part-";
    char hex[16];
    for (std::uint64_t v = gen(), i = 16; i-- > 0; v >>= 4) hex[i] = "0123456789abcdef"[v & 0xf];
    // The ending gives way only past the room the dot, the mark and the digits leave.
    ending = ending.substr(0, kMaxName - 1 - kMark.size() - sizeof hex);
    const std::size_t tail = kMark.size() + sizeof hex + ending.size();
    const std::size_t name_at = whole.rfind('/') + 1;  // 0 without a folder
    const std::string_view stem = stem_of(whole.substr(name_at));
    std::string out;
    out.reserve(name_at + 1 + stem.size() + tail);
    out.append(whole.substr(0, name_at));
    out += '.';
    out += stem;
    out.resize(name_at + fitting_length(std::string_view(out).substr(name_at), kMaxName - tail));
    out += kMark;
    out.append(hex, sizeof hex);
    out += ending;
    return out;
}

// rename_no_replace of names taken in `dir` (AT_FDCWD: as they are).
std::expected<void, std::error_code> rename_no_replace_at(int dir, const char* from, const char* to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(errno);
    if (::linkat(dir, from, dir, to, 0) != 0) return fail(errno);
    ::unlinkat(dir, from, 0);
    return {};
}

// Where an atomic write happens: the names are taken in `dir` (AT_FDCWD:
// as they are), whose text `folder` is flushed and swept.
struct Place {
    int dir;
    std::string_view folder;
};

// Writes `bytes` into the open sibling `raw` at `tmp`, flushes it and
// publishes it at `target`; the sibling is removed on failure.
std::expected<void, AtomicWriteFailure> finish_atomic(int raw, Place at, const char* tmp, const char* target,
                                                      std::string_view bytes, const AtomicWrite& how) {
    Fd fd(raw);
    auto discard = [&](AtomicStep step, int err) {
        ::unlinkat(at.dir, tmp, 0);
        return std::unexpected(AtomicWriteFailure{step, sys(err)});
    };
    struct stat st {};
    if (how.keep_mode && ::fstatat(at.dir, target, &st, 0) == 0 && ::fchmod(fd.get(), st.st_mode & 07777) != 0)
        return discard(AtomicStep::write, errno);
    if (fault_injected(target)) {
        (void)write_all(fd.get(), bytes.substr(0, bytes.size() / 2));
        return discard(AtomicStep::write, EIO);
    }
    if (auto w = write_all(fd.get(), bytes); !w) return discard(AtomicStep::write, w.error().value());
    if (how.sync && ::fsync(fd.get()) != 0) return discard(AtomicStep::write, errno);
    if (int err = fd.close()) return discard(AtomicStep::write, err);
    // A FIFO, a device or a socket at the name is never replaced by a file.
    if (::fstatat(at.dir, target, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) &&
        !S_ISDIR(st.st_mode))
        return discard(AtomicStep::publish, EINVAL);
    if (how.no_replace) {
        if (auto r = rename_no_replace_at(at.dir, tmp, target); !r)
            return discard(AtomicStep::publish, r.error().value());
    } else if (::renameat(at.dir, tmp, at.dir, target) != 0) {
        return discard(AtomicStep::publish, errno);
    }
    if (how.sync) {
        // Makes the rename itself durable; a failure here leaves the new file in place.
        if (at.dir != AT_FDCWD) {
            ::fsync(at.dir);
        } else {
            const std::string dir = at.folder.empty() ? std::string(".") : std::string(at.folder);
            Fd dfd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY));
            if (dfd.get() >= 0) ::fsync(dfd.get());
        }
    }
    return {};
}

// A new sibling of `target` in `at`, created exclusively, and its name.
std::expected<std::pair<int, std::string>, std::error_code> create_sibling(Place at, std::string_view target,
                                                                           mode_t mode) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string tmp = sibling_text(target, ".tmp");
        int fd;
        do fd = ::openat(at.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) return std::pair{fd, std::move(tmp)};
        if (errno != EEXIST) return fail(errno);
    }
    return fail(EEXIST);
}

// Atomic writes sweep their folder after the write, but a folder already
// swept in the last kSweepInterval is left alone: a leftover turns stale only
// after kStaleSiblingAge, and a folder written often (the node cache holds
// thousands of entries) would otherwise be listed whole on every write.
constexpr auto kSweepInterval = std::chrono::minutes(5);
constexpr std::size_t kSweptFoldersKept = 1024;

void sweep_after_write(std::string_view folder) {
    static std::mutex mu;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static std::unordered_map<std::string, std::chrono::steady_clock::time_point, Hash, std::equal_to<>> swept;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu);
        if (auto at = swept.find(folder); at == swept.end())
            swept.emplace(std::string(folder), now);
        else if (now - at->second < kSweepInterval)
            return;
        else
            at->second = now;
        if (swept.size() > kSweptFoldersKept)
            std::erase_if(swept, [&](const auto& e) { return now - e.second >= kSweepInterval; });
    }
    remove_stale_siblings(fs::path(folder));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

std::expected<UniqueFd, std::error_code> open_file(const fs::path& path, int flags, mode_t mode) {
    const int fd = open_retry(path.c_str(), flags, mode);
    if (fd < 0) return fail(errno);
    return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_no_follow(const fs::path& path, int flags, mode_t mode) {
    const int fd = open_retry(path.c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0) return fail(errno);
    return UniqueFd(fd);
}

std::expected<void, std::error_code> sync_fd(int fd) {
    if (::fsync(fd) != 0) return fail(errno);
    return {};
}

namespace file_testing {
void fail_atomic_writes_to(std::string file_name) {
    std::lock_guard lock(g_fault_mu);
    g_fault_armed = !file_name.empty();
    g_fault_name = std::move(file_name);
}
}  // namespace file_testing

namespace {

// The checks of open_regular on a descriptor opened with O_NONBLOCK, which
// they then clear.
std::expected<RegularFile, std::error_code> checked_regular(Fd fd, std::size_t max_bytes) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);
    if (const int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(errno);
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

// The rest of read_file once the file is open.
std::expected<std::string, std::error_code> read_regular(std::expected<RegularFile, std::error_code> file,
                                                         std::size_t max_bytes) {
    if (!file) return std::unexpected(file.error());
    std::string out;
    out.reserve(static_cast<std::size_t>(file->size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(EFBIG);
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::expected<RegularFile, std::error_code> open_regular(const fs::path& path, std::size_t max_bytes,
                                                         bool follow_links) {
    Fd fd(open_retry(path.c_str(), kReadFlags | (follow_links ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) return fail(errno);
    return checked_regular(std::move(fd), max_bytes);
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t max_bytes) {
    return read_regular(open_regular(path, max_bytes), max_bytes);
}

std::string read_failure_text(const fs::path& path, const std::error_code& error, std::size_t max_bytes) {
    const std::string shown = utf8::lossy(path.native());
    if (error == std::errc::invalid_argument) return fmt::format(msg::kNotRegularFile, shown);
    if (error == std::errc::file_too_large) {
        const std::string bound = max_bytes % read_limits::kMiB == 0
                                      ? fmt::format("{} MiB", max_bytes / read_limits::kMiB)
                                      : fmt::format("{} 字节", max_bytes);
        return fmt::format(msg::kFileOverBound, shown, bound);
    }
    return fmt::format(msg::kFileReadFailed, shown, error.message());
}

std::optional<std::error_code> unreplaceable_target(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return sys(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
}

std::string write_failure_text(const fs::path& path, const std::error_code& error) {
    const std::string shown = utf8::lossy(path.native());
    if (error == std::errc::invalid_argument) return fmt::format(msg::kNotRegularTarget, shown);
    return fmt::format(msg::kFileWriteFailed, shown, error.message());
}

std::optional<fs::path> non_regular_database_file(const fs::path& db) {
    for (std::string_view suffix : {"", "-journal", "-wal"}) {
        fs::path file = db;
        file += suffix;
        if (unreplaceable_target(file)) return file;
    }
    return std::nullopt;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) return fail(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    // Opened without blocking and truncated only once it shows a regular file:
    // a FIFO there would wait for a reader, a device would take the bytes.
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, mode));
    if (fd.get() < 0) return fail(errno == ENXIO ? EINVAL : errno);
    auto regular = checked_regular(std::move(fd), SIZE_MAX);
    if (!regular) return std::unexpected(regular.error());
    fd = std::move(regular->fd);
    if (::ftruncate(fd.get(), 0) != 0) return fail(errno);
    if (auto w = write_all(fd.get(), bytes); !w) return w;
    if (int err = fd.close()) return fail(err);
    return {};
}

fs::path unique_sibling(const fs::path& target, std::string_view ending) {
    return fs::path(sibling_text(target.native(), ending));
}

std::string fit_file_name(std::string stem, std::string_view tail) {
    tail = tail.substr(0, kMaxName);
    stem.resize(fitting_length(stem, kMaxName - tail.size()));
    stem += tail;
    return stem;
}

std::size_t remove_stale_siblings(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_unique_sibling_name(it->path().filename().string())) continue;
        std::error_code e2;
        const auto st = it->symlink_status(e2);
        if (e2 || !fs::is_regular_file(st)) continue;
        const auto mtime = it->last_write_time(e2);
        if (e2 || mtime > now || now - mtime <= kStaleSiblingAge) continue;
        if (fs::remove(it->path(), e2)) ++removed;
    }
    return removed;
}

bool is_unique_sibling_name(std::string_view name) {
    if (!name.starts_with('.')) return false;
    constexpr std::string_view kMark = ".part-";
    for (auto at = name.find(kMark, 1); at != std::string_view::npos; at = name.find(kMark, at + 1)) {
        std::string_view rest = name.substr(at + kMark.size());
        if (rest.size() < 16 || (rest.size() > 16 && rest[16] != '.')) continue;
        if (std::ranges::all_of(rest.substr(0, 16), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return true;
    }
    return false;
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& path_in, std::string_view bytes,
                                                       const AtomicWrite& how) {
    const fs::path resolved = how.follow_links ? final_target(path_in) : fs::path();
    const fs::path& path = how.follow_links ? resolved : path_in;
    const Place at{AT_FDCWD, folder_of(path.native())};
    auto sibling = create_sibling(at, path.native(), how.mode);
    if (!sibling) return std::unexpected(sibling.error());
    auto done = finish_atomic(sibling->first, at, sibling->second.c_str(), path.c_str(), bytes, how);
    if (!done) return std::unexpected(done.error().error);
    sweep_after_write(at.folder);
    return {};
}

std::expected<void, AtomicWriteFailure> write_file_atomic_via(const fs::path& path_in, const fs::path& temp,
                                                              std::string_view bytes, const AtomicWrite& how) {
    const fs::path resolved = how.follow_links ? final_target(path_in) : fs::path();
    const fs::path& path = how.follow_links ? resolved : path_in;
    const Place at{AT_FDCWD, folder_of(path.native())};
    const int raw = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, how.mode);
    if (raw < 0) return std::unexpected(AtomicWriteFailure{AtomicStep::write, sys(errno)});
    auto done = finish_atomic(raw, at, temp.c_str(), path.c_str(), bytes, how);
    if (done) sweep_after_write(at.folder);
    return done;
}

namespace {
// `name` with its terminating zero, for the *at calls.
std::expected<std::array<char, NAME_MAX + 1>, std::error_code> name_text(std::string_view name) {
    std::array<char, NAME_MAX + 1> text{};
    if (name.size() > NAME_MAX) return fail(ENAMETOOLONG);
    std::memcpy(text.data(), name.data(), name.size());
    return text;
}
}  // namespace

std::expected<OpenFolder, std::error_code> OpenFolder::open(const fs::path& dir) {
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) return fail(errno);
    return OpenFolder(dir, std::move(fd));
}

std::expected<std::string, std::error_code> OpenFolder::read(std::string_view name, std::size_t max_bytes) const {
    auto text = name_text(name);
    if (!text) return std::unexpected(text.error());
    int raw;
    do raw = ::openat(fd_.get(), text->data(), kReadFlags | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return fail(errno);
    return read_regular(checked_regular(Fd(raw), max_bytes), max_bytes);
}

std::expected<void, std::error_code> OpenFolder::write_atomic(std::string_view name, std::string_view bytes,
                                                              const AtomicWrite& how) const {
    auto text = name_text(name);
    if (!text) return std::unexpected(text.error());
    const Place at{fd_.get(), path_.native()};
    auto sibling = create_sibling(at, name, how.mode);
    if (!sibling) return std::unexpected(sibling.error());
    auto done = finish_atomic(sibling->first, at, sibling->second.c_str(), text->data(), bytes, how);
    if (!done) return std::unexpected(done.error().error);
    sweep_after_write(at.folder);
    return {};
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    return rename_no_replace_at(AT_FDCWD, from.c_str(), to.c_str());
}

std::expected<void, DirFailure> create_private_dirs(const fs::path& dir) {
    fs::path cur;
    for (const fs::path& part : dir) {
        cur /= part;
        if (::mkdir(cur.c_str(), 0700) == 0) continue;
        const int err = errno;
        struct stat st {};
        const bool is_dir = ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) continue;  // also a parent we may not create in ("/home": EACCES)
        return std::unexpected(DirFailure{cur, sys(err == EEXIST ? ENOTDIR : err)});
    }
    return {};
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
    // Parents that are missing are made as private as the folder itself.
    (void)create_private_dirs(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a folder"));
    if (st.st_uid != ::geteuid()) return std::unexpected(std::string("owned by another user"));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace vx
