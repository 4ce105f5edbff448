// Answers of a file with Range: reading a "bytes=" Range header against the
// file's size and building the 200, 206 (one range or multipart/byteranges)
// or 416 response. At most kMaxRanges ranges are honoured; more, overlapping
// or out-of-order ranges get the whole file, so an answer never holds more
// bytes than the file, and every Content-Range carries the real total.
#pragma once

#include "vx/http/server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx::http {

inline constexpr std::size_t kMaxRanges = 16;

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive, below the size
};

struct RangeRequest {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::vector<ByteRange> ranges;  // partial only, ascending and disjoint
};

// The forms of Range header a server takes. The default is the page's: a list
// of up to kMaxRanges ranges, the unit in any case and spacing, numbers of
// digits only (saturating). The agents' file routes take the stricter single
// form of kSingleRange.
struct RangeRules {
    // Several ranges are served; without, a value holding a "," gets the whole file.
    bool lists = true;
    // The value starts with exactly "bytes=" (lower case, unspaced); numbers may
    // carry one leading "+" and must fit in 64 bits, else the whole file; an
    // empty file refuses any value with a "-", and a first position at or past
    // the end refuses the range before its last position is read, and a last
    // position before the first is ignored (the whole file).
    bool strict = false;
};
inline constexpr RangeRules kSingleRange{.lists = false, .strict = true};

// `header` is the Range field's value, or null without one. A header that is
// not a "bytes=" list is ignored (whole file). A range that starts at or past
// the end, a zero suffix, or (under the page's rules) a last position before
// the first makes the whole request unsatisfiable; an empty file satisfies no
// range.
RangeRequest parse_range(const std::string* header, std::uint64_t size, const RangeRules& rules = {});

// Where set_file_body puts its fields. The default is the page's; the agents'
// file routes give their fixed order by kAgentFileLayout.
struct FileLayout {
    // Content-Type (of the file, or multipart's) before the others; without,
    // the caller has added it (a multipart answer always carries its own).
    bool content_type = true;
    // A single range: Content-Length before Content-Range instead of after it.
    bool length_first = false;
    // 416 with "Content-Length: 0" after its Content-Range.
    bool unsatisfiable_length = true;
};
inline constexpr FileLayout kAgentFileLayout{.content_type = false, .length_first = true, .unsatisfiable_length = false};

// The one ranged answer of a file of `size` bytes. Sets the status and
// appends Content-Type, Content-Range and Content-Length as the answer needs
// them and the layout orders them, and the body from `file` (which must hold
// those bytes), into a response whose body is empty: the whole file, its one
// range, or one part per range; 416 with "Content-Range: bytes */<size>" and
// no body. Without a file (an answer that sends no body, as to HEAD) the
// fields are the same and the body stays empty.
void set_file_body(Response& response, std::uint64_t size, const std::shared_ptr<const File>& file,
                   std::string_view content_type, const RangeRequest& ranges, const FileLayout& layout = {});

}  // namespace vx::http
