// The resumable download of one file: the body goes into a ".part" sibling
// of the target, which a later call continues with a Range request (and
// If-Range with the validator the first response gave, when the caller keeps
// one); a range that does not continue the .part starts it again from zero,
// truncated; a 416 answer to a complete .part finishes from it. The .part is
// made only when a 2xx body begins, and one that holds nothing is removed
// when the fetch fails. With a declared size (or, for a file without one,
// the caller's bound), a body that promises or brings more is stopped at
// once and its .part removed, and one that ends short of a declared size
// fails. A body is held to the free space of the .part's disk as it begins:
// one stated larger fails before a byte is written, one that grows past it
// stops and gives back what it wrote. The finished .part is flushed, checked
// by the caller (its digest), and only then renamed onto the target, so a
// file under the target's name is always a whole one. A source the client
// would refuse (not http or https) fails before anything is created. A .part
// or validator that is not a regular file (a FIFO, a link) is refused before
// anything opens it, and the .part is opened without blocking and checked
// again before it is written, so no planted file can hold the fetch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vx/http_client/http_client.h"

namespace vx::http_client {

// The working files a download to `target` keeps beside it: the ".part"
// that takes the body until it is whole and the ".part.etag" that holds the
// validator a resume sends. Model downloads and plugin installs both name
// them so.
struct PartFiles {
    std::filesystem::path part, validator;
};
inline PartFiles part_files(const std::filesystem::path& target) {
    PartFiles files{target, target};
    files.part += ".part";
    files.validator += ".part.etag";
    return files;
}

// The texts that name the download in failures.
struct PartTexts {
    std::string subject = {};          // in 「…」 of the stall and incomplete texts
    std::string stream = {};           // whose data stream failed to read
    std::string_view cancelled = {};   // the cancel's text
    std::string_view stalled = {};     // template: subject, the stall limit in seconds
    std::string_view incomplete = {};  // template: subject, bytes received, bytes stated
    std::string_view oversized = {};   // template: subject, bytes declared, bytes the source gives
    std::string_view beyond_bound = {};  // template: subject, max_size, bytes the source gives
};

struct PartFetch {
    std::string url = {};
    std::filesystem::path target = {};  // where the finished file is renamed to
    std::filesystem::path part = {};    // the body's file until it is whole
    // The ETag (else Last-Modified) of the response the .part began with,
    // sent as If-Range on a resume; none: resumes are not validated.
    std::optional<std::filesystem::path> validator = std::nullopt;
    uint64_t expected_size = 0;  // the size the file must have; 0: unknown
    // Without an expected size, the most the file may have; 0: no bound
    // but the disk's.
    uint64_t max_size = 0;
    // The .part locked against another writer: an existing one before the
    // request, a new one (`mode` exactly) when the body begins.
    bool lock = false;
    mode_t mode = 0600;   // of a new .part
    Params http = {};
    std::chrono::milliseconds progress_interval{250};
    PartTexts texts = {};
};

struct PartFailure {
    enum class Kind {
        refused, in_use, http_status, request, read, stalled, cancelled, file, incomplete,
        oversized,  // more bytes than declared or than max_size (the .part is removed)
        no_space,   // more than the disk has free (what this attempt wrote is given back)
        corrupt,    // the caller's check of the whole .part failed (it is removed)
        not_plain,  // the .part or its validator is a FIFO, a link, a folder... (left alone)
    };
    Kind kind = Kind::request;
    std::string text;  // the user's text
};

// What the caller hears while the file arrives.
struct PartEvents {
    std::function<bool()> cancelled;
    // After the source is checked, before the .part is touched (the caller's folders).
    std::function<std::expected<void, std::string>()> prepare;
    std::function<void(uint64_t downloaded, uint64_t total)> start;     // a body begins (total 0: unknown)
    std::function<void(uint64_t downloaded, uint64_t total)> progress;  // at most every progress_interval
    std::function<void(uint64_t offset)> opened;   // the .part is open; the body is written from `offset`
    std::function<void(uint64_t written)> written;  // the .part holds `written` bytes
    // The whole .part is on disk, before the rename; a failure ends the fetch
    // (Kind::corrupt also removes the .part, whose bytes are then wrong).
    std::function<std::expected<void, PartFailure>(uint64_t size, bool from_part)> complete;
};

struct PartDone {
    uint64_t downloaded = 0;
    uint64_t total = 0;
    bool from_part = false;  // the .part already held everything (416)
};

std::expected<PartDone, PartFailure> fetch_to_part(const PartFetch& fetch, const PartEvents& events = {});

}  // namespace vx::http_client
