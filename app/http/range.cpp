// Files for serving (opened without blocking, regular files only) and the
// Range rules of range.h: the header read against the size, then the
// framing fields and body parts of the answer.
#include "vx/http/range.h"

#include "text.h"
#include "vx/file.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>

namespace vx::http {

// Opens files to serve and carries a Range header through to a framed answer. parse_range judges
// the header against the file's size and yields the whole file, a list of ranges or a refusal;
// set_file_body then turns that into status, fields and body parts. Both must be given the same
// size, because the ranges are clamped to it. Positions are inclusive at both ends, and the ranges
// in a list are ascending and disjoint.
std::expected<std::shared_ptr<const File>, int> File::open(const std::string& path) {
    // A C path ends at its first NUL, so a name holding one could open a different, shorter path.
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(ENOENT);
    auto file = vx::open_regular(path);
    if (!file) return std::unexpected(file.error().value());
    return std::shared_ptr<const File>(new File(std::move(file->fd), file->size));
}

using detail::iequals;
using detail::trim;

namespace {

// A position: under the strict form parse_unsigned's; otherwise digits only,
// a number past 64 bits taken as the largest.
std::optional<std::uint64_t> number(std::string_view s, bool strict) {
    if (strict) return parse_unsigned(s);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Digits are already checked, so only overflow can fail here; a huge last position is then
    // clamped to the end of the file.
    return parse_unsigned(s).value_or(std::numeric_limits<std::uint64_t>::max());
}

// One "first-last", "first-" or "-suffix" item against the size.
enum class Spec { range, unsatisfiable, invalid };
// Writes out only when it returns Spec::range.
Spec parse_spec(std::string_view spec, std::uint64_t size, bool strict, ByteRange& out) {
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return Spec::invalid;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    if (a.empty()) {  // the last n bytes
        auto n = number(b, strict);
        if (!n) return Spec::invalid;
        // The size check also keeps size - 1 below from wrapping.
        if (*n == 0 || size == 0) return Spec::unsatisfiable;
        // "-500" of 10000 bytes gives 9500-9999; of 200 bytes, the whole 0-199.
        out = {size - std::min(*n, size), size - 1};
        return Spec::range;
    }
    auto first = number(a, strict);
    if (!first) return Spec::invalid;
    // Decided before the last position is read: for 500 bytes, strict "900-x" is unsatisfiable,
    // while the other form reaches the check below and finds it invalid.
    if (strict && *first >= size) return Spec::unsatisfiable;
    auto last = b.empty() ? std::nullopt : number(b, strict);
    if (!b.empty() && !last) return Spec::invalid;
    // A last position before the first is a malformed range: the agents' form
    // ignores it (the whole file), the page's refuses the request.
    if (last && *last < *first) return strict ? Spec::invalid : Spec::unsatisfiable;
    if (*first >= size) return Spec::unsatisfiable;
    // "100-9999" of 500 bytes gives 100-499.
    out = {*first, last ? std::min(*last, size - 1) : size - 1};
    return Spec::range;
}

}  // namespace

RangeRequest parse_range(const std::string* header, std::uint64_t size, const RangeRules& rules) {
    using Kind = RangeRequest::Kind;
    if (!header) return {};
    std::string_view rest = trim(*header);
    if (rules.strict) {
        if (!rest.starts_with("bytes=")) return {};
        rest.remove_prefix(6);
    } else {
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos || !iequals(trim(rest.substr(0, eq)), "bytes")) return {};
        rest.remove_prefix(eq + 1);
    }
    if (!rules.lists && rest.find(',') != std::string_view::npos) return {};
    // For an empty file this answers before the items are parsed, so even "a-b" is unsatisfiable
    // here, not ignored.
    if (rules.strict && size == 0 && rest.find('-') != std::string_view::npos) return {Kind::unsatisfiable, {}};

    std::vector<ByteRange> ranges;
    bool unsatisfiable = false;
    size_t specs = 0;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view spec = trim(rest.substr(0, comma));
        if (!spec.empty()) {
            if (++specs > kMaxRanges) return {};  // too many: the whole file
            ByteRange r;
            switch (parse_spec(spec, size, rules.strict, r)) {
                case Spec::invalid: return {};
                // Only noted, since a malformed item further on still turns the answer into the
                // whole file.
                case Spec::unsatisfiable: unsatisfiable = true; break;
                case Spec::range: ranges.push_back(r); break;
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (specs == 0) return {};
    if (unsatisfiable) return {Kind::unsatisfiable, {}};
    // Comparing neighbours is enough, as each range has first <= last. "0-4,4-9" falls back to the
    // whole file; "0-4,5-9" passes.
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first <= ranges[i - 1].last) return {};  // overlapping or out of order: the whole file
    return {Kind::partial, std::move(ranges)};
}

// Adds fields without clearing any, so the response should come without its own Content-Type or
// length. With a null file the head is filled in but no body part is added.
void set_file_body(Response& response, std::uint64_t size, const std::shared_ptr<const File>& file,
                   std::string_view content_type, const RangeRequest& ranges, const FileLayout& layout) {
    using Kind = RangeRequest::Kind;
    auto add_type = [&] {
        if (layout.content_type) response.add("Content-Type", std::string(content_type));
    };
    if (ranges.kind == Kind::unsatisfiable) {
        response.status = 416;
        response.add("Content-Range", fmt::format("bytes */{}", size));
        if (layout.unsatisfiable_length) response.add("Content-Length", "0");
        return;
    }
    if (ranges.kind == Kind::whole || ranges.ranges.empty()) {
        response.status = 200;
        add_type();
        response.add("Content-Length", std::to_string(size));
        if (file && size > 0) response.append(FilePart{file, 0, size});
        return;
    }
    response.status = 206;
    if (ranges.ranges.size() == 1) {
        const ByteRange& r = ranges.ranges.front();
        const std::uint64_t length = r.last - r.first + 1;
        add_type();
        if (layout.length_first) response.add("Content-Length", std::to_string(length));
        response.add("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
        if (!layout.length_first) response.add("Content-Length", std::to_string(length));
        if (file) response.append(FilePart{file, r.first, length});
        return;
    }
    std::random_device rd;
    std::string boundary = fmt::format("vx-{:08x}{:08x}", rd(), rd());
    response.add("Content-Type", "multipart/byteranges; boundary=" + boundary);
    std::uint64_t length = 0;
    // Counts the bytes even without a file, so the Content-Length is the same either way; the size
    // must be read before the move.
    auto part = [&](std::string bytes) {
        length += bytes.size();
        if (file) response.append(std::move(bytes));
    };
    for (const ByteRange& r : ranges.ranges) {
        part(fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary,
                         content_type, r.first, r.last, size));
        length += r.last - r.first + 1;
        if (file) response.append(FilePart{file, r.first, r.last - r.first + 1});
    }
    part(fmt::format("\r\n--{}--\r\n", boundary));
    // Known only once the closing boundary is counted. The server answers 500 instead when this
    // differs from the body it is to send, so every appended byte has to be in length.
    response.add("Content-Length", std::to_string(length));
}

}  // namespace vx::http
