// JSON text reader: strict RFC 8259 tokens (strings with escapes and UTF-8
// checks, exact 64-bit integers, finite doubles), the container steps the
// record codec walks, values built into vx::Json, skipping, and the failure
// texts with their line and column. Writing lives in json_writer.cpp.
#include "vx/json_messages.h"
#include "vx/ascii.h"
#include "vx/json_stream.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx::json {
namespace {

// Writes one code point as one to four bytes, lead byte first: 0xE9 becomes C3 A9. The surrogate
// range is not checked here, so callers must pair or reject surrogates beforehand, as
// parse_string_slow does.
void push_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Decimal magnitude of a number token whose conversion overflowed or
// underflowed: positive means too large.
bool token_is_huge(std::string_view t) {
    // The token has already passed parse_number's grammar, so t[0] exists and an exponent mark is
    // followed by at least one digit. The sum reached below is a rough power of ten: "1e400" gives
    // 1 + 400, which is too large, while "0.001e-400" gives -2 - 400, which is too small.
    size_t i = t[0] == '-' ? 1 : 0;
    long magnitude = 0;
    bool seen_nonzero = false;
    for (; i < t.size() && is_digit(t[i]); ++i) {
        if (t[i] != '0') seen_nonzero = true;
        // Leading zeros add nothing; from the first nonzero digit on, each integer digit raises
        // the magnitude by one.
        if (seen_nonzero) ++magnitude;
    }
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && is_digit(t[i]); ++i) {
            // Fraction digits matter only while no nonzero digit has been seen. Then each zero
            // after the point lowers the magnitude by one, so "0.001" ends at -2.
            if (seen_nonzero) break;
            if (t[i] != '0') seen_nonzero = true;
            else --magnitude;
        }
        while (i < t.size() && is_digit(t[i])) ++i;
    }
    long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
        // The exponent stops growing once it reaches 100000, so a very long run of exponent digits
        // cannot overflow the long.
        for (; i < t.size(); ++i)
            if (exp < 100000) exp = exp * 10 + (t[i] - '0');
        if (neg) exp = -exp;
    }
    return magnitude + exp > 0;
}

// Debug-style quoting of a string for failure texts: escapes quotes,
// backslashes and characters that do not print.
void append_debug_char(std::string& out, uint32_t cp) {
    switch (cp) {
        case 0: out += "\\0"; return;
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case '\\': out += "\\\\"; return;
        case '"': out += "\\\""; return;
        default: break;
    }
    bool unprintable = cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD ||
                       (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                       (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
    if (unprintable) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    else push_utf8(out, cp);
}

// Containers are built on this thread's stacks: the elements (members) of
// every open array (object) sit on values (members) above the index where it
// began, so that the container is made once, at its final size, and the room
// of the stacks is reused by every later container. Beside each member sits
// a fingerprint of its key, so that the search for a repeated key compares
// keys only where the fingerprints agree. A reader that fails leaves the
// stacks as it found them.
struct BuildStacks {
    std::vector<Json> values;
    std::vector<std::pair<std::string, Json>> members;
    // Runs in step with members: prints[i] belongs to members[i], so the two must be pushed and
    // cut back together.
    std::vector<uint64_t> prints;
};
thread_local BuildStacks t_stacks;

// The key's length and its first, middle and last bytes: equal keys have
// equal prints.
uint64_t key_print(std::string_view key) {
    const size_t n = key.size();
    // An empty key has no first or last byte to read.
    if (n == 0) return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(key.data());
    // For "id" the print is 0x02696464: length 2, then 'i', 'd', 'd'. Different keys can share a
    // print, as "abcd" and "axcd" do, so a match must still be confirmed by comparing the keys.
    return (uint64_t{n} << 24) | (uint64_t{u[0]} << 16) | (uint64_t{u[n / 2]} << 8) | u[n - 1];
}

// Cuts a stack back to where a container began, however it ends; the room
// kept after a very large text is given back.
template <class Stack>
struct StackMark {
    Stack& stack;
    // Initialised from the member above, so stack has to stay declared first.
    const size_t base = stack.size();
    ~StackMark() {
        // Runs on success and on each early return alike, and drops moved-from elements as well as
        // a half-read one.
        stack.resize(base);
        // Only the outermost container has base 0. Swapping the storage away deeper down would
        // destroy the elements of containers that are still open.
        if (base == 0 && stack.capacity() > (size_t{1} << 16)) Stack().swap(stack);
    }
};

// Takes an int because peek_ws() answers -1 at the end of the text.
bool opens_container(int c) { return c == '[' || c == '{'; }

// Expects the reader to stand on '['. For [1,[2,3],4] at the outermost level, 1 sits at index 0;
// the inner array has base 1, puts 2 and 3 at 1 and 2, and cuts back to 1; then the finished inner
// array is pushed at 1 and 4 at 2.
bool parse_array(Reader& r, Json& out) {
    if (!r.enter()) return false;
    r.eat();
    auto& values = t_stacks.values;
    StackMark<std::vector<Json>> mark{values};
    bool first = true, more = false;
    while (r.next_element(first, more) && more) {
        if (opens_container(r.peek_ws())) {
            Json v;  // not parsed in place: a nested container grows the stack
            if (!r.parse_value(v)) return false;
            // The inner container has already cut the stack back, so this lands directly after the
            // earlier siblings.
            values.push_back(std::move(v));
        } else if (!r.parse_value(values.emplace_back())) {
            return false;
        }
    }
    // The loop ends both at the closing bracket and on an error; only the failure flag tells them
    // apart.
    if (r.failed()) return false;
    r.leave();
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.assign(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(mark.base)),
               std::make_move_iterator(values.end()));
    // next_element only peeked at the ']', so it still has to be consumed here.
    return r.end_seq();
}

// Expects the reader to stand on '{'. Members keep the order in which their keys first appeared:
// {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
bool parse_object(Reader& r, Json& out) {
    if (!r.enter()) return false;
    r.eat();
    auto& members = t_stacks.members;
    auto& prints = t_stacks.prints;
    StackMark<std::vector<std::pair<std::string, Json>>> mark{members};
    StackMark<std::vector<uint64_t>> print_mark{prints};
    const size_t base = mark.base;
    std::unordered_map<std::string, size_t> index;  // only for big objects
    constexpr size_t kLinear = 64;
    bool first = true, more = false;
    while (r.next_key(first, more) && more) {
        // next_key stopped on the opening quote, and parse_string expects to start just after it.
        r.eat();
        std::string_view key;
        if (!r.parse_string(key)) return false;
        const uint64_t print = key_print(key);
        const size_t end = members.size();
        size_t found = SIZE_MAX;
        // Up to 64 members the prints are scanned in order. With 65 members present, the next key
        // builds the hash index instead, which keeps the cost of large objects from growing with
        // the square of their size.
        if (end - base <= kLinear) {
            // Fetched anew for each key, since a push or a nested object may have moved the
            // storage.
            const uint64_t* p = prints.data();
            for (size_t i = base; i < end; ++i)
                if (p[i] == print && members[i].first == key) {
                    found = i;
                    break;
                }
        } else {
            // Empty means not built yet: once filled it holds at least 65 keys and never shrinks.
            // The keys gathered so far are already distinct.
            if (index.empty())
                for (size_t i = base; i < end; ++i) index.emplace(members[i].first, i);
            if (auto it = index.find(std::string(key)); it != index.end()) found = it->second;
        }
        if (found == SIZE_MAX) {
            // The key is kept before the value is read: it may sit in the reader's scratch.
            found = end;
            members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
            prints.push_back(print);
            // Once the index exists, new keys must be added to it too, or a later repeat would be
            // missed.
            if (!index.empty()) index.emplace(members.back().first, found);
        }
        if (!r.object_colon()) return false;
        // A repeated key: the later value at the first place.
        if (opens_container(r.peek_ws())) {
            Json v;  // not parsed in place: a nested object grows the stack
            if (!r.parse_value(v)) return false;
            // The member is reached by its index because the nested parse may have moved the
            // vector, which would leave a reference taken earlier dangling.
            members[found].second = std::move(v);
        } else if (!r.parse_value(members[found].second)) {
            return false;
        }
    }
    if (r.failed()) return false;
    r.leave();
    out = Json::object();
    // The object type is a vector of pairs underneath. The keys are known to be distinct by now,
    // so entries are appended through that base without looking each one up again.
    auto& entries = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
    entries.reserve(members.size() - base);
    for (size_t i = base; i < members.size(); ++i)
        entries.emplace_back(std::move(members[i].first), std::move(members[i].second));
    return r.end_map();
}

}  // namespace

std::string ParseError::text() const { return fmt::format(msg::position, message, line, column); }

// --- failures ---------------------------------------------------------------

bool Reader::set_error(std::string message, size_t index, bool positioned) {
    // The first failure wins, so an outer step that fails as a consequence cannot replace the
    // original message or its position. The result is false in both cases, which lets callers
    // write return fail_here(...).
    if (failed_) return false;
    failed_ = true;
    message_ = std::move(message);
    error_index_ = index;
    positioned_ = positioned;
    return false;
}

// For a byte that was peeked at but not consumed: one is added so that the column includes it. In
// "[1 2]" the '2' has index 3 and is reported at column 4. At the end of the text the index is
// held at n_.
bool Reader::fail_peek(std::string message) {
    return set_error(std::move(message), std::min(n_, pos_ + 1), true);
}
// For a byte that was already consumed: pos_ is just past it, which gives the same column as
// fail_peek would have given before consuming it.
bool Reader::fail_here(std::string message) { return set_error(std::move(message), pos_, true); }
// Records a message without a position; fix() supplies one later from wherever the reader then
// stands.
bool Reader::fail(std::string message) { return set_error(std::move(message), 0, false); }

// Leaves an error that already has a position alone, so it can be called after any failure.
bool Reader::fix() {
    if (failed_ && !positioned_) {
        positioned_ = true;
        error_index_ = pos_;
    }
    return false;
}

ParseError Reader::error() const {
    ParseError e{message_, 1, 0};
    size_t idx = std::min(error_index_, n_);
    const char* last_nl = nullptr;
    for (const char* q = p_; q < p_ + idx; ++q) {
        q = static_cast<const char*>(std::memchr(q, '\n', p_ + idx - q));
        if (!q) break;
        ++e.line;
        last_nl = q;
    }
    e.column = last_nl ? static_cast<size_t>(p_ + idx - last_nl - 1) : idx;
    return e;
}

// --- scalars ----------------------------------------------------------------

bool Reader::parse_ident(const char* rest) {
    // The caller has consumed the first letter, so "null" is checked as "ull". What follows the
    // word is not examined: "nullx" passes here and is refused by the next step, such as finish().
    for (; *rest; ++rest) {
        if (pos_ >= n_) return fail_here(msg::eof_value);
        if (p_[pos_++] != *rest) return fail_here(msg::expected_ident);
    }
    return true;
}

// Starts just after the opening quote. Without escapes the result is a view into the input and
// nothing is copied; with escapes it is a view into scratch_, valid only until another escaped
// string is read. Callers that keep the text must copy it.
bool Reader::parse_string(std::string_view& out) {
    const size_t start = pos_;
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    size_t i = pos_;
    while (i < n_) {
        const unsigned char c = u[i];
        if (c == '"') {
            out = std::string_view(p_ + start, i - start);
            pos_ = i + 1;
            return true;
        }
        if (c >= 0x80) {
            // The sequence is checked against the bytes that remain, so one cut off by the end of
            // the text is refused as well. Its length is never zero past the check below, so the
            // scan always moves forward.
            const size_t len = vx::utf8::sequence_length(u + i, n_ - i);
            if (len == 0) {
                pos_ = i + 1;
                return fail_here(msg::invalid_code_point);
            }
            i += len;
            continue;
        }
        if (c == '\\') {
            // The slow path resumes at the backslash and copies the checked bytes before it, so
            // they are not examined twice.
            pos_ = i;
            return parse_string_slow(start, out);
        }
        if (c < 0x20) {
            pos_ = i + 1;
            return fail_here(msg::control_character);
        }
        ++i;
    }
    pos_ = n_;
    return fail_here(msg::eof_string);
}

bool Reader::parse_string_slow(size_t start, std::string_view& out) {
    scratch_.assign(p_ + start, pos_ - start);
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    auto hex4 = [&](uint32_t& v) {
        if (n_ - pos_ < 4) {
            pos_ = n_;
            return fail_here(msg::eof_string);
        }
        int a = hex_value(p_[pos_]), b = hex_value(p_[pos_ + 1]), c = hex_value(p_[pos_ + 2]),
            d = hex_value(p_[pos_ + 3]);
        pos_ += 4;
        // A negative value marks a character that is not a hex digit, and OR keeps the sign bit,
        // so one test covers the four of them.
        if ((a | b | c | d) < 0) return fail_here(msg::invalid_escape);
        v = static_cast<uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
        return true;
    };
    while (true) {
        if (pos_ >= n_) return fail_here(msg::eof_string);
        unsigned char c = u[pos_];
        if (c == '"') {
            ++pos_;
            out = scratch_;
            return true;
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= n_) return fail_here(msg::eof_string);
            char e = p_[pos_++];
            switch (e) {
                case '"': scratch_.push_back('"'); break;
                case '\\': scratch_.push_back('\\'); break;
                case '/': scratch_.push_back('/'); break;
                case 'b': scratch_.push_back('\b'); break;
                case 'f': scratch_.push_back('\f'); break;
                case 'n': scratch_.push_back('\n'); break;
                case 'r': scratch_.push_back('\r'); break;
                case 't': scratch_.push_back('\t'); break;
                case 'u': {
                    uint32_t n1;
                    if (!hex4(n1)) return false;
                    // A low surrogate is valid only as the second half of a pair, never first.
                    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(msg::lone_surrogate);
                    if (n1 < 0xD800 || n1 > 0xDBFF) {
                        push_utf8(scratch_, n1);
                        break;
                    }
                    for (char want : {'\\', 'u'}) {
                        if (pos_ >= n_) return fail_here(msg::eof_string);
                        if (p_[pos_++] != want) return fail_here(msg::end_of_hex_escape);
                    }
                    uint32_t n2;
                    if (!hex4(n2)) return false;
                    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(msg::lone_surrogate);
                    push_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
                    break;
                }
                default: return fail_here(msg::invalid_escape);
            }
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return fail_here(msg::control_character);
        }
        size_t len = 1;
        if (c >= 0x80) {
            len = vx::utf8::sequence_length(u + pos_, n_ - pos_);
            if (len == 0) {
                ++pos_;
                return fail_here(msg::invalid_code_point);
            }
        }
        scratch_.append(p_ + pos_, len);
        pos_ += len;
    }
}

// Expects pos_ on a '-' or a digit, which callers ensure by peeking first. Integers that fit stay
// exact as U64 or I64; fractions, exponents and integers that are too wide become doubles.
bool Reader::parse_number(Number& out) {
    size_t start = pos_;
    bool negative = false;
    if (p_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= n_) return fail_here(msg::eof_value);
    char c = p_[pos_++];
    uint64_t sig = 0;
    bool overflow = false;
    if (c == '0') {
        // A leading zero must stand alone before the point or exponent, so "01" fails on the '1'.
        if (pos_ < n_ && is_digit(p_[pos_])) return fail_peek(msg::invalid_number);
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<uint64_t>(c - '0');
        while (pos_ < n_ && is_digit(p_[pos_])) {
            auto d = static_cast<uint64_t>(p_[pos_] - '0');
            // Tests whether sig * 10 + d would exceed 64 bits without computing it. At sig =
            // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 does not.
            // After an overflow the remaining digits are still consumed, as the token is converted
            // from its text later.
            if (sig > (UINT64_MAX - d) / 10) overflow = true;
            else sig = sig * 10 + d;
            ++pos_;
        }
    } else {
        return fail_here(msg::invalid_number);
    }
    bool is_float = overflow;
    if (pos_ < n_ && p_[pos_] == '.') {
        is_float = true;
        ++pos_;
        size_t digits = pos_;
        while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
        // At least one digit must follow the point, so "1." and "1.e5" are both refused.
        if (pos_ == digits) return fail_peek(pos_ < n_ ? msg::invalid_number : msg::eof_value);
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
        if (pos_ >= n_) return fail_here(msg::eof_value);
        if (!is_digit(p_[pos_++])) return fail_here(msg::invalid_number);
        while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    }
    if (!is_float) {
        if (!negative) {
            out.kind = Number::U64;
            out.u = sig;
            return true;
        }
        // The negative range reaches one further than the positive: a magnitude of 2^63 is
        // accepted and yields INT64_MIN. Subtracting in unsigned arithmetic avoids signed
        // overflow. Larger magnitudes fall through to the double conversion.
        if (sig != 0 && sig <= (uint64_t{1} << 63)) {
            out.kind = Number::I64;
            out.i = static_cast<int64_t>(0 - sig);
            return true;
        }
        // "-0" becomes a double because an integer cannot hold the sign of zero.
        if (sig == 0) {
            out.kind = Number::F64;
            out.f = -0.0;
            return true;
        }
    }
    std::string_view token(p_ + start, pos_ - start);
    double v = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    // from_chars gives the same error for too large and too small and leaves v unset, so the token
    // decides: "1e400" is an error, "1e-400" becomes zero with its sign kept.
    if (r.ec == std::errc::result_out_of_range) {
        if (token_is_huge(token)) return fail_here(msg::number_out_of_range);
        v = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(v)) {
        return fail_here(msg::number_out_of_range);
    }
    out.kind = Number::F64;
    out.f = v;
    return true;
}

// --- containers -------------------------------------------------------------

bool Reader::enter() {
    // The limit is hit when the counter reaches zero, so a starting value of 3 admits two open
    // containers. Callers enter before consuming the bracket, which makes the error point at that
    // bracket.
    if (--remaining_depth_ == 0) return fail_peek(msg::recursion_limit);
    return true;
}

// Moves to the next element and stops on its first byte with more set. A closing bracket clears
// more but is left unread for end_seq(). On false, more is not meaningful, so callers must check
// the failure flag after their loop.
bool Reader::next_element(bool& first, bool& more) {
    int c = peek_ws();
    if (c == -1) return fail_peek(msg::eof_list);
    if (c == ']') {
        more = false;
        return true;
    }
    if (first) {
        first = false;
        more = true;
        return true;
    }
    if (c != ',') return fail_peek(msg::expected_list_comma);
    eat();
    c = peek_ws();
    // Looking past the comma allows "[1,]" to be named as a trailing comma instead of a missing
    // value.
    if (c == ']') return fail_peek(msg::trailing_comma);
    if (c == -1) return fail_peek(msg::eof_value);
    more = true;
    return true;
}

// Works like next_element, with the added promise that when more is set the reader stands on a
// double quote, so callers may consume that byte unchecked.
bool Reader::next_key(bool& first, bool& more) {
    int c = peek_ws();
    if (c == -1) return fail_peek(msg::eof_object);
    if (c == '}') {
        more = false;
        return true;
    }
    if (first) {
        first = false;
        if (c != '"') return fail_peek(msg::key_must_be_string);
        more = true;
        return true;
    }
    if (c != ',') return fail_peek(msg::expected_object_comma);
    eat();
    c = peek_ws();
    if (c == '"') {
        more = true;
        return true;
    }
    if (c == '}') return fail_peek(msg::trailing_comma);
    if (c == -1) return fail_peek(msg::eof_value);
    return fail_peek(msg::key_must_be_string);
}

bool Reader::object_colon() {
    int c = peek_ws();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_peek(c == -1 ? msg::eof_object : msg::expected_colon);
}

// Does not assume that next_element has seen the end: a caller that stops after a fixed number of
// elements gets an error here if others remain.
bool Reader::end_seq() {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        // A comma right before ']' is a trailing comma; otherwise there are more elements than the
        // caller read.
        return fail_peek(peek_ws() == ']' ? msg::trailing_comma : msg::trailing_characters);
    }
    return fail_peek(c == -1 ? msg::eof_list : msg::trailing_characters);
}

bool Reader::end_map() {
    int c = peek_ws();
    if (c == '}') {
        eat();
        return true;
    }
    // Reported without looking past the comma, unlike end_seq, so a further member gives this
    // message too.
    if (c == ',') return fail_peek(msg::trailing_comma);
    return fail_peek(c == -1 ? msg::eof_object : msg::trailing_characters);
}

bool Reader::end_enum_map() {
    int c = peek_ws();
    if (c == '}') {
        eat();
        return true;
    }
    // A comma gets no message of its own here, and the position stops before the offending byte
    // instead of including it.
    return fail_here(c == -1 ? msg::eof_object : msg::expected_value);
}

bool Reader::finish() {
    if (failed_) return false;
    // Only whitespace may follow the value, so "1 2" fails here and not in parse_value.
    if (peek_ws() != -1) return fail_peek(msg::trailing_characters);
    return true;
}

// --- values -----------------------------------------------------------------

bool Reader::parse_value(Json& out) {
    // The first byte after whitespace decides the kind of value. Literals and strings consume it
    // before their parser runs, while numbers and containers are entered with it still unread.
    int c = peek_ws();
    switch (c) {
        case -1: return fail_peek(msg::eof_value);
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            out = nullptr;
            return true;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            out = true;
            return true;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            out = false;
            return true;
        case '"': {
            eat();
            std::string_view s;
            if (!parse_string(s)) return false;
            // Copied, since the view may point into the scratch buffer that the next escaped
            // string overwrites.
            out = Json::string_t(s);
            return true;
        }
        case '[': return parse_array(*this, out);
        case '{': return parse_object(*this, out);
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        // The number's kind selects the Json type, so unsigned, negative and floating values stay
        // distinct in the result.
        switch (n.kind) {
            case Number::U64: out = n.u; break;
            case Number::I64: out = n.i; break;
            case Number::F64: out = n.f; break;
        }
        return true;
    }
    return fail_peek(msg::expected_value);
}

// Applies the same token checks as parse_value, so a bad escape or an out-of-range number still
// fails in a value nobody keeps. Nothing is stored, and repeated keys go unnoticed.
bool Reader::skip_value() {
    int c = peek_ws();
    switch (c) {
        case -1: return fail_peek(msg::eof_value);
        case 'n': eat(); return parse_ident("ull");
        case 't': eat(); return parse_ident("rue");
        case 'f': eat(); return parse_ident("alse");
        case '"': {
            eat();
            std::string_view s;
            return parse_string(s);
        }
        case '[':
        case '{': return skip_container(static_cast<char>(c));
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        Number n;
        return parse_number(n);
    }
    return fail_peek(msg::expected_value);
}

// Recurses through skip_value and counts against the same depth limit as parsing, so deep nesting
// in skipped data is bounded as well.
bool Reader::skip_container(char open) {
    if (!enter()) return false;
    eat();
    bool first = true, more = false;
    if (open == '[') {
        while (next_element(first, more) && more)
            if (!skip_value()) return false;
        if (failed_) return false;
        leave();
        return end_seq();
    }
    while (next_key(first, more) && more) {
        eat();
        std::string_view key;
        // The key is dropped at once, so it does not matter that the value may overwrite the
        // scratch buffer it views.
        if (!parse_string(key) || !object_colon() || !skip_value()) return false;
    }
    if (failed_) return false;
    leave();
    return end_map();
}

// --- descriptions -----------------------------------------------------------

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = u[i];
        // Decodes the bytes again so that escaping works on whole characters: C3 A9 gives (0x03 <<
        // 6) | 0x29 = 0xE9. A byte that begins no valid sequence is shown as U+FFFD and skipped
        // alone.
        size_t len = cp < 0x80 ? 1 : vx::utf8::sequence_length(u + i, s.size() - i);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        } else if (len == 2) {
            cp = ((u[i] & 0x1F) << 6) | (u[i + 1] & 0x3F);
        } else if (len == 3) {
            cp = ((u[i] & 0x0F) << 12) | ((u[i + 1] & 0x3F) << 6) | (u[i + 2] & 0x3F);
        } else if (len == 4) {
            cp = ((u[i] & 0x07) << 18) | ((u[i + 1] & 0x3F) << 12) | ((u[i + 2] & 0x3F) << 6) |
                 (u[i + 3] & 0x3F);
        }
        append_debug_char(out, cp);
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string describe_number(const Reader::Number& n) {
    switch (n.kind) {
        case Reader::Number::U64: return fmt::format("integer `{}`", n.u);
        case Reader::Number::I64: return fmt::format("integer `{}`", n.i);
        case Reader::Number::F64: break;
    }
    return fmt::format("floating point `{}`", format_f64(n.f));
}

// Uses the same wording as Reader::invalid_type, so a mismatch reads alike whether it is found in
// the text or in a value already built.
std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", format_f64(v.get<double>()));
        case Json::value_t::string: return describe_string(v.get_ref<const Json::string_t&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "null";
    }
}

// Reads a scalar to its end before complaining, so that the message can show it, and so that a
// malformed token reports its own error instead of a type mismatch.
bool Reader::invalid_type(std::string_view expected) {
    int c = peek_ws();
    std::string found;
    switch (c) {
        case -1: return fail_peek(msg::eof_value);
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            std::string_view s;
            if (!parse_string(s)) return false;
            found = describe_string(s);
            break;
        }
        // Containers are named but not entered. The reader stays before the bracket, so the
        // position is that of the byte before it: "[1]" at the start of a text reports column 0.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!parse_number(n)) return false;
                found = describe_number(n);
                break;
            }
            return fail_peek(msg::expected_value);
    }
    fail(fmt::format(msg::invalid_type, found, expected));
    return fix();
}

// For a number the caller has already read. The position is taken from pos_, so this must be
// called before anything further is consumed.
bool Reader::invalid_type_number(const Number& n, std::string_view expected) {
    fail(fmt::format(msg::invalid_type, describe_number(n), expected));
    return fix();
}

bool Reader::invalid_value_number(const Number& n, std::string_view expected) {
    fail(fmt::format(msg::invalid_value, describe_number(n), expected));
    return fix();
}

// --- whole texts ------------------------------------------------------------

std::expected<Json, ParseError> parse(std::string_view text) {
    Reader r(text);
    Json out;
    // finish() runs only if a value was read, and it turns valid JSON followed by other text into
    // an error. The result holds copies, so it does not depend on the input text afterwards.
    if (!r.parse_value(out) || !r.finish()) return std::unexpected(r.error());
    return out;
}

}  // namespace vx::json
