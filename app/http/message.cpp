// The plain parts of requests and responses: field look-up, list tokens,
// percent decoding, the target's path and query, and building responses.
#include "vx/http/server.h"
#include "vx/ascii.h"

#include "text.h"

#include <cctype>

namespace vx::http {

using detail::iequals;
using detail::trim;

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
            int hi = i + 2 < s.size() ? vx::hex_value(s[i + 1]) : -1, lo = hi < 0 ? -1 : vx::hex_value(s[i + 2]);
            if (lo < 0) {
                if (broken == BrokenEscape::refuse) return std::nullopt;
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
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    std::string_view rest = query();
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        size_t eq = item.find('=');
        auto key = percent_decode(item.substr(0, eq), true);
        if (!key || *key != name) continue;
        return eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                            : percent_decode(item.substr(eq + 1), true);
    }
    return std::nullopt;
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
    r.add("Content-Length", std::to_string(body.size()));
    if (!body.empty()) r.append(std::move(body));
    return r;
}

}  // namespace vx::http
