// The resumable download of one file: the body goes into a ".part" sibling
// of the target, which a later call continues with a Range request (and
// If-Range with the validator the first response gave, when the caller keeps
// one); a range that does not continue the .part starts it again from zero,
// truncated; a 416 answer to a complete .part finishes from it. The finished
// .part is flushed to disk and renamed onto the target. A source the client
// would refuse (not http or https) fails before anything is created.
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
};

struct PartFetch {
    std::string url = {};
    std::filesystem::path target = {};  // where the finished file is renamed to
    std::filesystem::path part = {};    // the body's file until it is whole
    // The ETag (else Last-Modified) of the response the .part began with,
    // sent as If-Range on a resume; none: resumes are not validated.
    std::optional<std::filesystem::path> validator = std::nullopt;
    bool lock = false;    // the .part locked (and so created, `mode` exactly) against another writer
    mode_t mode = 0600;   // of a new .part
    Params http = {};
    std::chrono::milliseconds progress_interval{250};
    PartTexts texts = {};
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
    // The whole .part is on disk, before the rename; a failure text ends the fetch.
    std::function<std::expected<void, std::string>(uint64_t size, bool from_part)> complete;
};

struct PartDone {
    uint64_t downloaded = 0;
    uint64_t total = 0;
    bool from_part = false;  // the .part already held everything (416)
};

struct PartFailure {
    enum class Kind { refused, in_use, http_status, request, read, stalled, cancelled, file, incomplete };
    Kind kind = Kind::request;
    std::string text;  // the user's text
};

std::expected<PartDone, PartFailure> fetch_to_part(const PartFetch& fetch, const PartEvents& events = {});

}  // namespace vx::http_client
