// The extraction of vx/archive/extract.h. libarchive reads; every folder is
// made with mkdirat and reopened O_NOFOLLOW from its parent's descriptor,
// every file is created with openat O_NOFOLLOW, so nothing in the archive or
// already on disk can send a write outside the destination. libarchive cuts a
// zip entry name at a NUL byte and reads a zip FIFO or device as a plain
// file, so the zip's central directory is scanned for both first. The bounds
// against bombs are checked on that directory's counts and sizes before
// anything is written, and counted again as the data is written (a tar says
// nothing up front, and a zip's sizes may lie). A failed extraction removes
// every file and folder it made. libarchive is opened on the first
// extraction (vx/shared_library.h), as only installs and updates unpack
// anything.
#include "vx/archive/extract.h"

#include "vx/archive/archive_messages.h"
#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/shared_library.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace vx::archive {
namespace {

using Kind = ExtractFailure::Kind;

std::string sys_text(int err) { return std::system_category().message(err); }
std::unexpected<ExtractFailure> failure(Kind kind, std::string subject, std::string detail = {}) {
    return std::unexpected(ExtractFailure{kind, std::move(subject), std::move(detail)});
}

using Fd = vx::UniqueFd;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// An entry's path below the destination: its components joined by '/'.
std::string relative_path(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, "/")); }

#define VX_ARCHIVE_FUNCTIONS(X)                                                                     \
    X(archive_read_new) X(archive_read_free) X(archive_read_support_format_zip)                     \
    X(archive_read_support_format_tar) X(archive_read_support_format_gnutar)                        \
    X(archive_read_support_filter_all) X(archive_read_open_fd) X(archive_read_next_header)           \
    X(archive_read_data_block) X(archive_error_string) X(archive_format) X(archive_entry_filetype)   \
    X(archive_entry_symlink) X(archive_entry_hardlink) X(archive_entry_pathname) X(archive_entry_perm) \
    X(archive_entry_size) X(archive_entry_size_is_set) X(archive_entry_is_encrypted) X(archive_filter_bytes)
VX_LIBRARY_API(Archive, "libarchive.so.13", VX_ARCHIVE_FUNCTIONS);

// ---- zip names with a NUL ----

uint32_t le(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t le64(const unsigned char* p) { return uint64_t(le(p, 4)) | (uint64_t(le(p + 4, 4)) << 32); }

bool read_at(int fd, void* buf, size_t n, uint64_t off) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, off_t(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= size_t(r), off += uint64_t(r);
    }
    return true;
}

// What the central directory says that the reader hides: the first name
// holding a NUL (the reader cuts it there), and the names whose Unix mode is
// of another type than a file, folder or link (the reader makes a FIFO or a
// device a plain file). Nothing when the directory cannot be found (the
// reader then says what is wrong).
struct ZipMember {
    std::string name;
    uint64_t packed = 0, unpacked = 0;
};
struct ZipDirectory {
    std::optional<std::string> name_with_nul;
    std::set<std::string> special;
    std::vector<ZipMember> members;  // in directory order
};

// The sizes of a central directory record, the zip64 extra field's where the
// 32-bit ones are saturated.
void zip64_sizes(const unsigned char* extra, uint64_t extra_len, ZipMember& m) {
    const bool big_unpacked = m.unpacked == 0xFFFFFFFF, big_packed = m.packed == 0xFFFFFFFF;
    for (uint64_t pos = 0; pos + 4 <= extra_len;) {
        const uint64_t id = le(extra + pos, 2), len = le(extra + pos + 2, 2);
        if (pos + 4 + len > extra_len) return;
        if (id == 0x0001) {
            const unsigned char* f = extra + pos + 4;
            uint64_t at = 0;
            if (big_unpacked && at + 8 <= len) m.unpacked = le64(f + at), at += 8;
            if (big_packed && at + 8 <= len) m.packed = le64(f + at);
            return;
        }
        pos += 4 + len;
    }
}

ZipDirectory scan_zip_directory(int fd) {
    ZipDirectory out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22) return out;
    const uint64_t size = uint64_t(st.st_size);
    const uint64_t tail_len = std::min<uint64_t>(size, 22 + 65535 + 20);
    std::string tail(tail_len, '\0');
    if (!read_at(fd, tail.data(), tail_len, size - tail_len)) return out;
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    int64_t eocd = -1;
    for (int64_t i = int64_t(tail_len) - 22; i >= 0; --i)
        if (le(t + i, 4) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd < 0) return out;
    uint64_t cd_size = le(t + eocd + 12, 4), cd_off = le(t + eocd + 16, 4);
    if ((cd_off == 0xFFFFFFFF || cd_size == 0xFFFFFFFF) && eocd >= 20 && le(t + eocd - 20, 4) == 0x07064b50) {
        unsigned char z[56];
        if (!read_at(fd, z, sizeof z, le64(t + eocd - 20 + 8)) || le(z, 4) != 0x06064b50) return out;
        cd_size = le64(z + 40);
        cd_off = le64(z + 48);
    }
    if (cd_off > size || cd_size > size - cd_off || cd_size > (uint64_t(256) << 20)) return out;
    std::string cd(cd_size, '\0');
    if (!read_at(fd, cd.data(), cd_size, cd_off)) return out;
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    for (uint64_t pos = 0; pos + 46 <= cd_size && le(c + pos, 4) == 0x02014b50;) {
        const uint64_t name_len = le(c + pos + 28, 2), extra_len = le(c + pos + 30, 2);
        const uint64_t next = pos + 46 + name_len + extra_len + le(c + pos + 32, 2);
        if (pos + 46 + name_len > cd_size) break;
        std::string name(cd.data() + pos + 46, name_len);
        if (name.find('\0') != std::string::npos && !out.name_with_nul) out.name_with_nul = name;
        ZipMember member{name, le(c + pos + 20, 4), le(c + pos + 24, 4)};
        if (pos + 46 + name_len + extra_len <= cd_size) zip64_sizes(c + pos + 46 + name_len, extra_len, member);
        out.members.push_back(std::move(member));
        const uint32_t type = (le(c + pos + 38, 4) >> 16) & S_IFMT;
        if (c[pos + 5] == 3 && type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK)
            out.special.insert(std::move(name));
        pos = next;
    }
    return out;
}

// ---- folders under the destination's descriptor ----

// The folders and files the extraction made, so that a failure takes them
// back and leaves the destination as it was.
class Tree {
public:
    explicit Tree(Fd root) : root_(std::move(root)) {}
    int root() const { return root_.get(); }
    void made(std::string rel, bool folder) { made_.emplace_back(std::move(rel), folder); }
    // Removes what was made, the last first (a folder after its contents).
    void undo() {
        cached_ = Fd();
        cached_key_.clear();
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            ::unlinkat(root_.get(), it->first.c_str(), it->second ? AT_REMOVEDIR : 0);
        made_.clear();
    }

    // The descriptor of the folder `parts` (from the root), made when missing.
    std::expected<int, ExtractFailure> folder(const std::vector<std::string>& parts, size_t count) {
        std::string key;
        for (size_t i = 0; i < count; ++i) key += parts[i] + '/';
        if (count == 0) return root_.get();
        if (key == cached_key_) return cached_.get();
        Fd cur;
        int at = root_.get();
        std::string rel;
        for (size_t i = 0; i < count; ++i) {
            rel += (i ? "/" : "") + parts[i];
            if (::mkdirat(at, parts[i].c_str(), 0755) == 0) made(rel, true);
            else if (errno != EEXIST) return failure(Kind::create_dir, rel, sys_text(errno));
            Fd next(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) return failure(Kind::create_dir, rel, sys_text(errno));
            cur = std::move(next);
            at = cur.get();
        }
        cached_ = std::move(cur);
        cached_key_ = std::move(key);
        return cached_.get();
    }

private:
    Fd root_;
    Fd cached_;
    std::string cached_key_;
    std::vector<std::pair<std::string, bool>> made_;  // relative path, folder
};

std::string reader_error(const Archive& la, ::archive* a) {
    const char* e = la.archive_error_string(a);
    return e && *e ? std::string(e) : std::string(msg::kUnreadable);
}

// The bytes unpacked so far against the bounds of ExtractParams.
struct Budget {
    const ExtractParams& params;
    uint64_t total_limit;
    bool by_space;  // the free space is the tighter bound
    uint64_t total = 0;

    std::optional<ExtractFailure> add(const std::string& rel, uint64_t bytes) {
        total += bytes;
        if (total <= total_limit) return std::nullopt;
        return ExtractFailure{Kind::limit, rel,
                              fmt::format(fmt::runtime(by_space ? msg::kNoSpace : msg::kTooLarge), total_limit)};
    }
    // `unpacked` bytes of one entry out of `packed` bytes of the archive.
    std::optional<ExtractFailure> ratio(const std::string& rel, uint64_t unpacked, uint64_t packed) const {
        if (unpacked <= params.ratio_floor || unpacked / std::max<uint64_t>(packed, 1) < params.max_ratio)
            return std::nullopt;
        return ExtractFailure{Kind::limit, rel, fmt::format(msg::kRatio, params.max_ratio)};
    }
};

// The bounds on what a zip's central directory declares, before any entry is
// unpacked: its count, the sum of its sizes and each entry's ratio.
std::optional<ExtractFailure> declared_bounds(const ZipDirectory& dir, const Budget& budget) {
    if (dir.members.size() > budget.params.max_entries)
        return ExtractFailure{Kind::limit, "", fmt::format(msg::kTooManyEntries, budget.params.max_entries)};
    Budget sum = budget;
    for (const auto& m : dir.members) {
        const auto parts = entry_components(m.name);
        const std::string rel = parts ? relative_path(*parts) : m.name;
        if (auto over = sum.ratio(rel, m.unpacked, m.packed)) return over;
        if (auto over = sum.add(rel, m.unpacked)) return over;
    }
    return std::nullopt;
}

std::expected<void, ExtractFailure> write_entry(const Archive& la, ::archive* a, archive_entry* e, int fd,
                                                const std::string& rel, Budget& budget) {
    // The archive's bytes read before this entry's data (read ahead by a
    // block at most, which only lowers the ratio seen).
    const int64_t packed_start = la.archive_filter_bytes(a, -1);
    if (la.archive_entry_filetype(e) == AE_IFLNK) {
        // A link's stored content is its target: it becomes the file's text.
        const char* target = la.archive_entry_symlink(e);
        if (target)
            if (auto w = vx::write_all(fd, target); !w) return failure(Kind::data, rel, w.error().message());
    }
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0, pos = 0, written = 0;
    for (;;) {
        const int r = la.archive_read_data_block(a, &buf, &len, &offset);
        if (r == ARCHIVE_EOF) break;
        // libarchive reports a bad CRC or a wrong size as a warning on the data.
        if (r != ARCHIVE_OK) return failure(Kind::entry, rel, reader_error(la, a));
        if (auto over = budget.add(rel, len)) return std::unexpected(std::move(*over));
        const int64_t packed = la.archive_filter_bytes(a, -1) - packed_start;
        if (auto over = budget.ratio(rel, uint64_t(offset) + len, uint64_t(std::max<int64_t>(packed, 0))))
            return std::unexpected(std::move(*over));
        if (offset != pos && ::lseek(fd, off_t(offset), SEEK_SET) < 0)
            return failure(Kind::data, rel, sys_text(errno));
        if (auto w = vx::write_all(fd, std::string_view(static_cast<const char*>(buf), len)); !w)
            return failure(Kind::data, rel, w.error().message());
        pos = offset + la_int64_t(len);
        if (len > 0) written = pos;
    }
    // The data must fill the declared size exactly; a sparse entry's last
    // block may be an empty one at the end of a hole, which the truncation
    // makes real.
    if (la.archive_entry_size_is_set(e) && la.archive_entry_size(e) != pos)
        return failure(Kind::entry, rel, fmt::format(msg::kSizeDiffers, pos, la.archive_entry_size(e)));
    if (pos > written && ::ftruncate(fd, off_t(pos)) != 0) return failure(Kind::data, rel, sys_text(errno));
    return {};
}

}  // namespace

std::optional<std::vector<std::string>> entry_components(std::string_view raw) {
    if (raw.find('\0') != std::string_view::npos) return std::nullopt;
    if (!raw.empty() && is_separator(raw.front())) return std::nullopt;
    if (raw.size() >= 2 && raw[1] == ':' && ((raw[0] >= 'A' && raw[0] <= 'Z') || (raw[0] >= 'a' && raw[0] <= 'z')))
        return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = start;
        while (end < raw.size() && !is_separator(raw[end])) ++end;
        std::string_view part = raw.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

namespace {

std::expected<void, ExtractFailure> unpack_entries(const Archive& la, ::archive* a, int fd, Tree& tree,
                                                   Budget& budget, const ExtractParams& params) {
    std::optional<ZipDirectory> zip_dir;
    for (uint64_t entries = 0;;) {
        archive_entry* e = nullptr;
        const int r = la.archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return failure(Kind::entry, "", reader_error(la, a));
        if (++entries > params.max_entries)
            return failure(Kind::limit, "", fmt::format(msg::kTooManyEntries, params.max_entries));
        if (!zip_dir) {
            zip_dir = la.archive_format(a) == ARCHIVE_FORMAT_ZIP ? scan_zip_directory(fd) : ZipDirectory{};
            if (zip_dir->name_with_nul) return failure(Kind::bad_path, *zip_dir->name_with_nul);
            if (auto over = declared_bounds(*zip_dir, budget)) return std::unexpected(std::move(*over));
        }
        if (la.archive_entry_is_encrypted(e)) return failure(Kind::entry, "", std::string(msg::kEncrypted));
        const char* name = la.archive_entry_pathname(e);
        const std::string raw = name ? name : "";
        auto parts = entry_components(raw);
        if (!parts) return failure(Kind::bad_path, raw);
        const std::string rel = relative_path(*parts);
        const bool folder =
            (!raw.empty() && is_separator(raw.back())) || la.archive_entry_filetype(e) == AE_IFDIR;
        if (folder) {
            if (auto d = tree.folder(*parts, parts->size()); !d) return std::unexpected(d.error());
            continue;
        }
        if (parts->empty()) return failure(Kind::bad_path, raw);
        if (params.plain_files_only && (la.archive_entry_filetype(e) != AE_IFREG || la.archive_entry_hardlink(e) ||
                                        zip_dir->special.contains(raw)))
            return failure(Kind::not_plain, rel);
        // A stated size past what is left fails before anything is written.
        if (la.archive_entry_size_is_set(e) && la.archive_entry_size(e) > 0 &&
            uint64_t(la.archive_entry_size(e)) > budget.total_limit - std::min(budget.total, budget.total_limit)) {
            Budget probe = budget;
            if (auto over = probe.add(rel, uint64_t(la.archive_entry_size(e))))
                return std::unexpected(std::move(*over));
        }
        auto dir = tree.folder(*parts, parts->size() - 1);
        if (!dir) return std::unexpected(dir.error());
        const mode_t mode = params.keep_exec_bits && (la.archive_entry_perm(e) & 0111) ? 0755 : 0644;
        const char* leaf = parts->back().c_str();
        constexpr int kFlags = O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
        Fd out(::openat(*dir, leaf, kFlags | O_CREAT | O_EXCL, mode));
        if (out.get() >= 0) tree.made(rel, false);
        else if (errno == EEXIST) out = Fd(::openat(*dir, leaf, kFlags));  // a file already there, or named twice
        if (out.get() < 0) return failure(Kind::create_file, rel, sys_text(errno));
        if (auto w = write_entry(la, a, e, out.get(), rel, budget); !w) return w;
    }
    return {};
}

}  // namespace

std::expected<void, ExtractFailure> extract_archive(int fd, const fs::path& dest, const ExtractParams& params) {
    const auto& loaded = vx::library_api<Archive>();
    if (!loaded) return failure(Kind::open, "", loaded.error());
    const Archive& la = *loaded;
    if (::lseek(fd, 0, SEEK_SET) < 0) return failure(Kind::open, "", sys_text(errno));
    std::unique_ptr<::archive, decltype(la.archive_read_free)> a(la.archive_read_new(), la.archive_read_free);
    la.archive_read_support_format_zip(a.get());
    if (params.format == Format::zip_or_tar) {
        la.archive_read_support_format_tar(a.get());
        la.archive_read_support_format_gnutar(a.get());
        la.archive_read_support_filter_all(a.get());
    }
    if (la.archive_read_open_fd(a.get(), fd, 256 * 1024) != ARCHIVE_OK)
        return failure(Kind::not_archive, "", reader_error(la, a.get()));

    // The folders made for the destination itself, the deepest first.
    std::vector<fs::path> made_dirs;
    for (fs::path p = dest; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
        made_dirs.push_back(p);
    }
    std::error_code ec;
    vx::paths::create_dirs(dest, ec);
    Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return failure(Kind::create_dir, "", ec ? ec.message() : sys_text(errno));
    struct statvfs vfs {};
    const uint64_t space =
        ::fstatvfs(root.get(), &vfs) == 0 ? uint64_t(vfs.f_bavail) * vfs.f_frsize : params.max_total_bytes;
    Budget budget{params, std::min(space, params.max_total_bytes), space < params.max_total_bytes};
    Tree tree(std::move(root));
    auto unpacked = unpack_entries(la, a.get(), fd, tree, budget, params);
    if (!unpacked) {
        tree.undo();
        for (const auto& d : made_dirs) ::rmdir(d.c_str());
    }
    return unpacked;
}

std::expected<void, ExtractFailure> extract_archive_file(const fs::path& file, const fs::path& dest,
                                                         const ExtractParams& params) {
    auto archive = vx::open_regular(file, SIZE_MAX, false);
    if (!archive) return failure(Kind::open, "", sys_text(archive.error().value()));
    return extract_archive(archive->fd.get(), dest, params);
}

}  // namespace vx::archive
