// Archive fixtures for tests and benchmarks: zips and tar.gz files written by
// libarchive's writer (folders, links, devices, FIFOs, modes, ZipCrypto), and a zip built by
// hand byte for byte, whose names are taken as given (a NUL included) and
// whose entries may use stored, deflate, bzip2 or zstd data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx::archive::testing {

struct Entry {
    enum class Type { file, folder, symlink, hardlink, device, fifo };
    std::string name;
    std::string data = {};  // a link's target for Type::symlink and Type::hardlink; a device is /dev/null's
    Type type = Type::file;
    unsigned mode = 0644;
};

// A zip by libarchive's writer ("store" or "deflate"); a passphrase encrypts
// every file entry with ZipCrypto.
std::string make_zip(const std::vector<Entry>& entries, const std::string& compression = "deflate",
                     const std::string& passphrase = "");
// A gzip-compressed tar by libarchive's writer.
std::string make_tar_gz(const std::vector<Entry>& entries);

// A zip written here: every entry's name exactly as given.
enum class Method : uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };
struct RawEntry {
    std::string name;
    std::string data;
    unsigned mode = 0;  // the Unix mode in the central directory (type bits too); 0: a plain file or folder
};
std::string make_raw_zip(const std::vector<RawEntry>& entries, Method method = Method::stored);

// A zip of make_raw_zip whose first entry is damaged alike in its local and
// central headers: a wrong CRC, or a declared size of almost 4 GiB.
enum class Damage { crc, size };
std::string damage_first_entry(std::string zip, Damage damage);

}  // namespace vx::archive::testing
