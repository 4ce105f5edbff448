// Checked archive extraction for installers: zip (stored, deflate, bzip2,
// zstd, ...) and, where asked, tar with any compression, read by libarchive
// from an open descriptor and written under a destination folder only through
// that folder's descriptor (openat, O_NOFOLLOW), never by archive_write_disk.
// Entry names that leave the folder are refused; every entry that is not a
// folder becomes a plain file, or is refused where asked. Archive bombs are
// refused by three bounds: the entry count, the bytes unpacked in all
// (a fixed ceiling, and never more than the destination's free space) and
// the ratio of one entry's unpacked bytes to its packed ones; a zip is held
// to them on what its central directory declares before anything is
// written, and every archive as its data is unpacked. A refused or failed
// extraction leaves the destination as it found it. The failure texts are
// the callers'.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::archive {

enum class Format { zip, zip_or_tar };

struct ExtractParams {
    Format format = Format::zip;
    // An entry stored with an execute bit becomes 0755 (installed programs);
    // otherwise every file is 0644.
    bool keep_exec_bits = false;
    // Every entry that is not a regular file or a folder (links, symbolic
    // or hard, devices, FIFOs, sockets) is refused instead of becoming a
    // plain file.
    bool plain_files_only = false;
    // The bounds; the defaults are the program's.
    uint64_t max_entries = 50'000;
    uint64_t max_total_bytes = uint64_t(32) << 30;  // and the destination's free space
    uint64_t max_ratio = 200;                       // unpacked : packed, of one entry
    uint64_t ratio_floor = uint64_t(1) << 20;       // an entry this small passes any ratio
};

struct ExtractFailure {
    enum class Kind {
        open,         // the archive file could not be opened (detail: the system's text)
        not_archive,  // the reader refused the archive (detail: the reader's error)
        entry,        // an entry could not be read, an encrypted one included, or its data
                      // failed a check (CRC, size) (subject: its relative path or "", detail)
        bad_path,     // an entry name leaves the root (subject: the raw name)
        create_dir,   // a folder could not be made (subject: its relative path, "" the root)
        create_file,  // a file could not be created (subject: its relative path)
        data,         // its content could not be unpacked or written (subject, detail)
        not_plain,    // a link or a device where plain_files_only holds (subject: its relative path)
        limit,        // past a bound (subject: the entry's relative path or "", detail: which bound)
    };
    Kind kind = Kind::entry;
    std::string subject;
    std::string detail;
};

// The components of an entry name split at "/" and "\", "." dropped and each
// ".." taking back the one before it; nothing when the name holds a NUL,
// starts with a separator or a drive prefix ("C:"), or climbs above the root.
std::optional<std::vector<std::string>> entry_components(std::string_view raw);

// Unpacks the archive read from `fd` (from its first byte; the descriptor
// stays open) into `dest`, which is created when missing. Stops at the first
// failure and removes the files and folders it made (`dest` too, and its
// parents, when it made them); a file that was there before and that the
// archive names again stays, with what was written into it.
std::expected<void, ExtractFailure> extract_archive(int fd, const std::filesystem::path& dest,
                                                    const ExtractParams& params = {});
// The same from a file, opened read-only without following a link.
std::expected<void, ExtractFailure> extract_archive_file(const std::filesystem::path& archive,
                                                         const std::filesystem::path& dest,
                                                         const ExtractParams& params = {});

}  // namespace vx::archive
