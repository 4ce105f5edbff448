// Semantic versions (precedence by the SemVer 2.0 rules, build metadata
// ignored), RFC 3339 times, and the rule for the addresses the updater may
// contact.
#include "vx/updater/updater.h"
#include "vx/ascii.h"

#include <charconv>
#include <vector>

namespace vx::updater {
namespace {

// An empty pre means a release. The entries of pre are views into the string given to parse, so a
// Version must not outlive that text.
struct Version {
    uint64_t core[3] = {0, 0, 0};
    std::vector<std::string_view> pre;
};

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}
// A lone "0" passes but "01" does not. compare_id depends on this when it compares numbers by
// length.
bool numeric_id(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Empty fields are kept, so "a..b" gives three entries and an empty input gives one empty entry.
// Callers find misplaced separators by testing for empty or non-numeric fields.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::optional<Version> parse(std::string_view v) {
    // Build metadata is cut first because it may contain a hyphen: in "1.0.0+a-b" the later search
    // for '-' would otherwise find a pre-release.
    if (auto plus = v.find('+'); plus != std::string_view::npos) {
        for (auto id : split(v.substr(plus + 1), '.'))
            if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                                  std::string_view::npos)
                return std::nullopt;
        v = v.substr(0, plus);
    }
    Version out;
    // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-a-b" has
    // the single identifier "a-b".
    if (auto dash = v.find('-'); dash != std::string_view::npos) {
        out.pre = split(v.substr(dash + 1), '.');
        for (auto id : out.pre) {
            if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                                  std::string_view::npos)
                return std::nullopt;
            if (all_digits(id) && !numeric_id(id)) return std::nullopt;
        }
        v = v.substr(0, dash);
    }
    auto parts = split(v, '.');
    if (parts.size() != 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (!numeric_id(parts[i])) return std::nullopt;
        auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), out.core[i]);
        // A number too large for uint64_t makes the version invalid instead of wrapping.
        if (r.ec != std::errc()) return std::nullopt;
    }
    return out;
}

int compare_id(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Without leading zeros the longer number is the larger, so 9 sorts before 10, and digits
        // of equal length compare correctly as text. Nothing is converted, so identifiers of any
        // length work.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int compare(const Version& a, const Version& b) {
    for (int i = 0; i < 3; ++i)
        if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
    // With equal cores a release outranks its pre-releases: 1.0.0 is above 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (int c = compare_id(a.pre[i], b.pre[i])) return c;
    // When all shared identifiers match, the longer list wins: alpha is below alpha.1.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

bool loopback_host(std::string host) {
    host = vx::ascii_lower(host);
    if (host == "localhost" || host == "::1") return true;
    auto parts = split(host, '.');
    if (parts.size() != 4) return false;
    for (auto p : parts) {
        unsigned n = 0;
        // The three-digit limit keeps n at 999 or less, so the conversion below cannot overflow
        // and its result needs no check.
        if (!all_digits(p) || p.size() > 3) return false;
        std::from_chars(p.data(), p.data() + p.size(), n);
        if (n > 255) return false;
    }
    return parts[0] == "127";
}

// Counts days from 1970-01-01. Years start in March here, which puts the leap day last, and eras
// are 400-year blocks of 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and
// doe 135080; 584388 + 135080 - 719468 is 0.
int days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so a negative y is shifted to round down and keep yoe within
    // 0 to 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int(doe) - 719468;
}

}  // namespace

bool valid_version(std::string_view v) { return parse(v).has_value(); }

// False also covers the case where either string fails to parse, so it does not prove that a is
// older or equal.
bool newer_version(std::string_view a, std::string_view b) {
    auto va = parse(a), vb = parse(b);
    return va && vb && compare(*va, *vb) > 0;
}

bool allowed_url(std::string_view url) {
    if (url.starts_with("https://")) return url.size() > 8;
    constexpr std::string_view kHttp = "http://";
    if (!url.starts_with(kHttp)) return false;
    std::string_view authority = url.substr(kHttp.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return loopback_host(std::string(host));
}

std::optional<int64_t> parse_rfc3339(std::string_view t) {
    auto num = [&](size_t pos, size_t len) -> std::optional<int> {
        if (pos + len > t.size() || !all_digits(t.substr(pos, len))) return std::nullopt;
        int v = 0;
        std::from_chars(t.data() + pos, t.data() + pos + len, v);
        return v;
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    // The tests on the parsed fields must come first: once s has a value, t holds at least 19
    // characters and the indexing is in range. Second 60 is accepted for leap seconds.
    if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
        t[13] != ':' || t[16] != ':' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;
    size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
        // Fractional digits are skipped and do not affect the result, but a dot needs at least
        // one.
        if (pos == start) return std::nullopt;
    }
    int64_t offset = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
        // A parsed om proves that pos + 3 is inside t.
        if (!oh || !om || t[pos + 3] != ':') return std::nullopt;
        offset = (int64_t(*oh) * 60 + *om) * 60 * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    // Local time minus offset gives UTC: 12:00:00+02:00 has offset 7200 and becomes 10:00:00.
    return int64_t(days_from_civil(*y, unsigned(*mo), unsigned(*d))) * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

}  // namespace vx::updater
