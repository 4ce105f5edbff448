// Checked archive extraction for installers: zip (stored, deflate, bzip2,
// zstd, ...) and, where asked, tar with any compression, read by libarchive
// from an open descriptor and written under a destination folder only through
// that folder's descriptor (openat, O_NOFOLLOW), never by archive_write_disk.
// Entry names that leave the folder are refused; every entry that is not a
// folder becomes a plain file, or is refused where asked. The failure texts are the callers'.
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
    // Links (symbolic or hard), devices, FIFOs and sockets are refused
    // instead of becoming plain files.
    bool plain_files_only = false;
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
// failure; what was written until then stays for the caller to remove.
std::expected<void, ExtractFailure> extract_archive(int fd, const std::filesystem::path& dest,
                                                    const ExtractParams& params = {});
// The same from a file, opened read-only without following a link.
std::expected<void, ExtractFailure> extract_archive_file(const std::filesystem::path& archive,
                                                         const std::filesystem::path& dest,
                                                         const ExtractParams& params = {});

}  // namespace vx::archive
