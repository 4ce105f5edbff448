// The resumable download of one file: the body goes into a ".part" sibling
// of the target, which a later call continues with a Range request (and
// If-Range with the validator the first response gave, when the caller keeps
// one); a range that does not continue the .part starts it again from zero,
// truncated; a 416 answer to a complete .part finishes from it. The .part is
// made only when a 2xx body begins, and one that holds nothing is removed
// when the fetch fails. With a declared size, a body that promises or brings
// more is stopped at once and its .part removed, and one that ends short
// fails. The finished .part is flushed, checked by the caller (its digest),
// and only then renamed onto the target, so a file under the target's name
// is always a whole one. A source the client would refuse (not http or
// https) fails before anything is created.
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

// The texts that name the download in failures.
struct PartTexts {
    std::string subject = {};          // in 「…」 of the stall and incomplete texts
    std::string stream = {};           // whose data stream failed to read
    std::string_view cancelled = {};   // the cancel's text
    std::string_view stalled = {};     // template: subject, the stall limit in seconds
    std::string_view incomplete = {};  // template: subject, bytes received, bytes stated
    std::string_view oversized = {};   // template: subject, bytes declared, bytes the source gives
};

struct PartFetch {
    std::string url = {};
    std::filesystem::path target = {};  // where the finished file is renamed to
    std::filesystem::path part = {};    // the body's file until it is whole
    // The ETag (else Last-Modified) of the response the .part began with,
    // sent as If-Range on a resume; none: resumes are not validated.
    std::optional<std::filesystem::path> validator = std::nullopt;
    uint64_t expected_size = 0;  // the size the file must have; 0: unknown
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
        oversized,  // more bytes than declared (the .part is removed)
        corrupt,    // the caller's check of the whole .part failed (it is removed)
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
