// The fixture writers: libarchive's writer into a string, and a small zip
// writer of our own (local headers, central directory, end record) over
// zlib, libbz2 and libzstd.
#include "vx/archive/testing/zip_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace vx::archive::testing {
namespace {

// Builds archives in memory by two routes. The first hands entries to libarchive's writer, whose
// output callback appends each block to one string; make_zip and make_tar_gz differ only in the
// setup they pass to that shared path. The second lays out zip records byte by byte, so names and
// modes reach the file unaltered. damage_first_entry then patches a zip made that second way,
// relying on its fixed header offsets.
la_ssize_t append(::archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return la_ssize_t(n);
}

// Warnings pass, since ARCHIVE_WARN itself is not below the limit; ARCHIVE_FAILED and
// ARCHIVE_FATAL throw with the writer's own text.
void check(::archive* a, int r) {
    if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "archive");
}

// The setup runs before the open because format, filter and options must be fixed by then. The
// string is declared ahead of the writer, which holds its address and so must be destroyed first.
std::string write_with(const std::vector<Entry>& entries, const std::function<void(::archive*)>& setup) {
    std::string out;
    std::unique_ptr<::archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    setup(a.get());
    // A last block size of 1 keeps the writer from padding the end of the output.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    check(a.get(), archive_write_open(a.get(), &out, nullptr, append, nullptr));
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> en(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(en.get(), e.name.c_str());
        archive_entry_set_mtime(en.get(), 1700000000, 0);
        switch (e.type) {
            case Entry::Type::file:
                archive_entry_set_filetype(en.get(), AE_IFREG);
                archive_entry_set_size(en.get(), la_int64_t(e.data.size()));
                break;
            case Entry::Type::folder:
                archive_entry_set_filetype(en.get(), AE_IFDIR);
                break;
            case Entry::Type::symlink:
                archive_entry_set_filetype(en.get(), AE_IFLNK);
                archive_entry_set_symlink(en.get(), e.data.c_str());
                break;
            case Entry::Type::hardlink:
                archive_entry_set_filetype(en.get(), AE_IFREG);
                archive_entry_set_hardlink(en.get(), e.data.c_str());
                break;
            case Entry::Type::device:
                archive_entry_set_filetype(en.get(), AE_IFCHR);
                archive_entry_set_rdev(en.get(), makedev(1, 3));
                break;
            case Entry::Type::fifo:
                archive_entry_set_filetype(en.get(), AE_IFIFO);
                break;
        }
        archive_entry_set_perm(en.get(), e.mode);
        check(a.get(), archive_write_header(a.get(), en.get()));
        // Only files carry content here; a link's data has already gone into its header as the
        // target. A negative write result is turned into ARCHIVE_FATAL so that check throws.
        if (e.type == Entry::Type::file && !e.data.empty())
            if (archive_write_data(a.get(), e.data.data(), e.data.size()) < 0) check(a.get(), ARCHIVE_FATAL);
    }
    // Closing writes the archive's trailing records, so it must come before the string is
    // returned.
    check(a.get(), archive_write_close(a.get()));
    return out;
}

void put16(std::string& s, uint32_t v) {
    s += char(v & 0xff);
    s += char((v >> 8) & 0xff);
}
// Low half first gives little-endian order: 0x04034b50 becomes the bytes 50 4b 03 04, the
// "PK\x03\x04" that damage_first_entry looks for.
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

std::string compress(Method method, const std::string& data) {
    switch (method) {
        case Method::stored:
            return data;
        case Method::deflate: {
            z_stream z{};
            // Negative window bits produce raw deflate without the zlib header and trailer, which
            // is the form a zip entry holds. The buffer below has deflateBound's size, so a single
            // Z_FINISH call can complete the stream.
            deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            std::string out(deflateBound(&z, uLong(data.size())), '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = uInt(data.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(out.size());
            deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        }
        case Method::bzip2: {
            std::string out(data.size() + data.size() / 100 + 600, '\0');
            unsigned n = unsigned(out.size());
            BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(data.data()), unsigned(data.size()), 9, 0, 0);
            out.resize(n);
            return out;
        }
        case Method::zstd: {
            std::string out(ZSTD_compressBound(data.size()), '\0');
            out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
            return out;
        }
    }
    return data;
}

}  // namespace

std::string make_zip(const std::vector<Entry>& entries, const std::string& compression, const std::string& passphrase) {
    return write_with(entries, [&](::archive* a) {
        check(a, archive_write_set_format_zip(a));
        check(a, archive_write_set_format_option(a, "zip", "compression", compression.c_str()));
        if (!passphrase.empty()) {
            check(a, archive_write_set_format_option(a, "zip", "encryption", "zipcrypt"));
            check(a, archive_write_set_passphrase(a, passphrase.c_str()));
        }
    });
}

std::string make_tar_gz(const std::vector<Entry>& entries) {
    return write_with(entries, [](::archive* a) {
        check(a, archive_write_set_format_pax_restricted(a));
        check(a, archive_write_add_filter_gzip(a));
    });
}

std::string make_raw_zip(const std::vector<RawEntry>& entries, Method method) {
    std::string body, dir;
    for (const auto& e : entries) {
        const std::string packed = compress(method, e.data);
        // The checksum covers the unpacked data, because a reader verifies it after decompressing.
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
        // Taken before the local header is appended, so it is where that header starts. It stays
        // right in the finished file because body comes first there.
        const uint32_t offset = uint32_t(body.size());
        const uint16_t version = method == Method::zstd ? 63 : method == Method::bzip2 ? 46 : 20;
        // Writes the run of fields that the local header and the central record share, so both
        // declare the same sizes and CRC.
        auto common = [&](std::string& s) {
            put16(s, version);
            put16(s, 0);  // flags
            put16(s, uint16_t(method));
            put16(s, 0);
            // The date 0x21 is day 1, month 1 (1 << 5) and year 0 counted from 1980, the earliest
            // valid DOS date.
            put16(s, 0x21);  // time, date
            put32(s, crc);
            put32(s, uint32_t(packed.size()));
            put32(s, uint32_t(e.data.size()));
            put16(s, uint16_t(e.name.size()));
            put16(s, 0);  // extra
        };
        put32(body, 0x04034b50);
        common(body);
        body += e.name;
        body += packed;
        put32(dir, 0x02014b50);
        // The high byte 3 lands at offset 5 of the record, where scan_zip_directory requires it
        // before it considers the mode's type.
        put16(dir, 0x0300 | version);  // made by Unix
        common(dir);
        put16(dir, 0);  // comment
        put16(dir, 0);  // disk
        put16(dir, 0);  // internal attributes
        // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4, stored as 0x81A40000. A
        // nonzero mode is used as given, so a caller wanting a FIFO or device must include the
        // type bits.
        put32(dir, (e.mode ? e.mode : e.name.ends_with('/') ? 040755u : 0100644u) << 16);
        put32(dir, offset);
        dir += e.name;
    }
    std::string out = body + dir;
    // The end record is 22 bytes with its empty comment, the smallest file scan_zip_directory
    // accepts, so an empty entry list still gives a complete zip.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint16_t(entries.size()));
    put16(out, uint16_t(entries.size()));
    put32(out, uint32_t(dir.size()));
    put32(out, uint32_t(body.size()));
    put16(out, 0);
    return out;
}

}  // namespace vx::archive::testing

namespace vx::archive::testing {

std::string damage_first_entry(std::string zip, Damage damage) {
    // Flipping bits of one CRC byte guarantees a different value. The size becomes 0xFFFFFFF0,
    // just under the 0xFFFFFFFF that would send a reader to the zip64 field.
    auto patch = [&](size_t at) {
        if (damage == Damage::crc) zip[at] = char(zip[at] ^ 0x5a);
        else zip.replace(at, 4, std::string("\xf0\xff\xff\xff", 4));
    };
    const size_t central = zip.find(std::string("PK\x01\x02", 4));
    // A zip without entries starts with its end record and is rejected here.
    if (zip.compare(0, 4, std::string("PK\x03\x04", 4)) != 0 || central == std::string::npos)
        throw std::runtime_error("not a zip of make_raw_zip");
    // Offsets in the local header; the central ones below are two higher because that record has
    // the extra "made by" field before the shared run.
    patch(damage == Damage::crc ? 14 : 22);
    patch(central + (damage == Damage::crc ? 16 : 24));
    return zip;
}

}  // namespace vx::archive::testing
