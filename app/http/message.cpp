// The plain parts of requests and responses: field look-up, list tokens,
// percent decoding, the target's path and query, the query reader and the
// unsigned parser, and building responses.
#include "vx/http/server.h"
#include "vx/ascii.h"
#include "vx/utf8.h"

#include "text.h"

#include <cctype>

namespace vx::http {

using detail::iequals;
using detail::trim;

// Picks values out of HTTP messages and assembles responses. Look-ups return pointers or views
// into the caller's message, which must outlive them; decoded text comes back as a new string.
// query_param runs percent_decode on keys and values under the caller's rules, and make_response
// builds on add and append. A body is a list of strings and file spans, totalled by body_size.
const std::string* find_field(const Fields& fields, std::string_view name) {
    for (const auto& f : fields)
        if (iequals(f.name, name)) return &f.value;
    return nullptr;
}

bool has_token(std::string_view value, std::string_view token) {
    while (true) {
        size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space, BrokenEscape broken) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the input, so "%4" at the end counts as broken; a bad
            // first digit forces lo to -1 too, and one test covers both. "%41" gives 4 * 16 + 1 =
            // 65, "A".
            int hi = i + 2 < s.size() ? vx::hex_value(s[i + 1]) : -1, lo = hi < 0 ? -1 : vx::hex_value(s[i + 2]);
            if (lo < 0) {
                if (broken == BrokenEscape::refuse) return std::nullopt;
                // Only the percent sign is kept and the scan goes on right after it, so "%%41"
                // becomes "%A".
                out += c;
                continue;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += plus_is_space && c == '+' ? ' ' : c;
        }
    }
    return out;
}

std::string_view Request::path() const {
    // The view comes first because substr on the string itself would return a temporary, leaving
    // the result dangling.
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string> query_param(std::string_view target, std::string_view name, const QueryRules& rules) {
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos || rules.bare_keys) {
            const std::string_view raw_key = pair.substr(0, eq);
            const auto key = rules.decode_keys ? percent_decode(raw_key, rules.plus_is_space, rules.broken)
                                               : std::optional<std::string>(raw_key);
            // A key that fails to decode is passed over, but the first match ends the search even
            // when its value is refused; later duplicates are not tried.
            if (key && *key == name) {
                // Empty string, not nullopt: a bare key is present.
                if (eq == std::string_view::npos) return std::string();
                auto value = percent_decode(pair.substr(eq + 1), rules.plus_is_space, rules.broken);
                if (value && rules.lossy_utf8) *value = utf8::lossy(*value);
                return value;
            }
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, as a wrapped product would look valid. With max 255, "256"
        // arrives at v = 25, d = 6 and fails since 25 > 249 / 10 = 24; "255" passes.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Response& Response::add(std::string name, std::string value) {
    fields.push_back({std::move(name), std::move(value)});
    return *this;
}

Response& Response::append(std::string bytes) {
    body.emplace_back(std::move(bytes));
    return *this;
}

Response& Response::append(FilePart part) {
    body.emplace_back(std::move(part));
    return *this;
}

std::uint64_t Response::body_size() const {
    std::uint64_t n = 0;
    for (const auto& p : body)
        n += std::holds_alternative<std::string>(p) ? std::get<std::string>(p).size() : std::get<FilePart>(p).length;
    return n;
}

Response make_response(unsigned status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    if (!content_type.empty()) r.add("Content-Type", std::string(content_type));
    // The size is taken before the body is moved away below; an empty body still gets "0" but no
    // part.
    r.add("Content-Length", std::to_string(body.size()));
    if (!body.empty()) r.append(std::move(body));
    return r;
}

}  // namespace vx::http
