// The shared helpers of the tokenizer stages: UTF-8 stepping, Oniguruma
// patterns (compiled once, searched from any thread) and the checked readers
// of tokenizer.json fields.
#include "components.h"

#include "vx/tokenizer/tokenizer_messages.h"

#include <fmt/format.h>
#include <oniguruma.h>

#include <mutex>

namespace vx::tokenizer {

// Reads the length from the lead byte alone, so the caller must stand on the first byte of a
// character. The result is at least 1, which keeps loops that step by it moving.
std::size_t char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

std::string quote_cut(std::string_view text) {
    constexpr std::size_t kMax = 300;
    if (text.size() <= kMax) return std::string(text);
    // text[cut] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // moves back: a character in bytes 299 to 301 puts the cut at 299 and is dropped whole.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format(msg::kQuotedCut, text.substr(0, cut), text.size());
}

// Needs i < s.size() and i at the start of a character.
char32_t code_point_at(std::string_view s, std::size_t i) {
    auto u = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    const std::size_t len = char_length(static_cast<unsigned char>(s[i]));
    // A character cut off by the end of the text becomes U+FFFD, so the reads below stay inside s.
    if (len > s.size() - i) return U'\uFFFD';
    switch (len) {
        case 1: return u(0);
        // For "é", bytes C3 A9: 0x03 << 6 is 0xC0, and with 0x29 that makes U+00E9.
        case 2: return ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
        case 3: return ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
        default: return ((u(0) & 0x07) << 18) | ((u(1) & 0x3F) << 12) | ((u(2) & 0x3F) << 6) | (u(3) & 0x3F);
    }
}

// The inverse of code_point_at. U+20AC takes the three-byte branch and gives E2 82 AC. The value
// is not checked, so c must be a valid code point.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

Loaded<Pattern> Pattern::regex(std::string_view source, std::string_view owner) {
    // Oniguruma has to be initialized before the first onig_new; the once_flag keeps that to one
    // run even when threads build patterns together.
    static std::once_flag init;
    std::call_once(init, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
    OnigRegex reg = nullptr;
    OnigErrorInfo info{};
    const auto* begin = reinterpret_cast<const OnigUChar*>(source.data());
    int rc = onig_new(&reg, begin, begin + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY,
                      &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(text, rc, &info);
        return std::unexpected(
            fmt::format(msg::kBadRegex, owner, quote_cut(source), reinterpret_cast<const char*>(text)));
    }
    Pattern p;
    // Copies of a Pattern share the compiled regex, and the last one to go frees it with
    // onig_free.
    p.regex_ = std::shared_ptr<OnigRegexType>(reg, onig_free);
    return p;
}

// regex_ stays null here, which is how find_all knows to search for plain text.
Pattern Pattern::literal(std::string_view text) {
    Pattern p;
    p.literal_ = text;
    return p;
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (!regex_) {
        // An empty literal is found at any position and would advance the loop below by 0, so it
        // would never end.
        if (literal_.empty()) return out;
        for (std::size_t at = text.find(literal_); at != std::string_view::npos;
             at = text.find(literal_, at + literal_.size()))
            out.emplace_back(at, at + literal_.size());
        return out;
    }
    // The match region belongs to this call, so threads sharing one Pattern do not write to common
    // match data. The 1 frees the region struct as well as its arrays.
    std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                               [](OnigRegion* r) { onig_region_free(r, 1); });
    const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = str + text.size();
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The string start stays at str while the search begins at pos, so look-behind and anchors
        // still see the text before pos.
        int at = onig_search(regex_.get(), str, end, str + pos, end, region.get(), ONIG_OPTION_NONE);
        // Negative covers both "no match" and a search error; either way the ranges found so far
        // are returned.
        if (at < 0) break;
        auto b = static_cast<std::size_t>(region->beg[0]);
        auto e = static_cast<std::size_t>(region->end[0]);
        if (e == b) {  // an empty match: step over one character
            pos = b + char_length(static_cast<unsigned char>(text[b]));
            continue;
        }
        out.emplace_back(b, e);
        pos = e;
    }
    return out;
}

// "Regex" is tried first, so an object holding both keys is read as a regex.
Loaded<Pattern> pattern_field(const Json& obj, std::string_view owner) {
    auto p = field(obj, "pattern", owner);
    if (!p) return std::unexpected(p.error());
    const Json& pat = **p;
    if (pat.is_object() && pat.contains("Regex") && pat["Regex"].is_string())
        return Pattern::regex(pat["Regex"].get_ref<const std::string&>(), owner);
    if (pat.is_object() && pat.contains("String") && pat["String"].is_string())
        return Pattern::literal(pat["String"].get_ref<const std::string&>());
    return std::unexpected(fmt::format(msg::kWrongType, owner, "pattern", msg::kAPattern));
}

// The pointer leads into obj, which must outlive it. A null value counts as present here, unlike
// in string_field and bool_field.
Loaded<const Json*> field(const Json& obj, std::string_view key, std::string_view owner) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format(msg::kMissing, owner, key));
    return &*it;
}

Loaded<std::string> string_field(const Json& obj, std::string_view key, std::string_view owner,
                                 std::optional<std::string> fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        // This tests whether a fallback was given, not its content: "" is a valid fallback, while
        // nullopt makes the field required.
        if (fallback) return *fallback;
        return std::unexpected(fmt::format(msg::kMissing, owner, key));
    }
    if (!it->is_string()) return std::unexpected(fmt::format(msg::kWrongType, owner, key, msg::kAString));
    return it->get<std::string>();
}

Loaded<bool> bool_field(const Json& obj, std::string_view key, std::string_view owner, bool fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return std::unexpected(fmt::format(msg::kWrongType, owner, key, msg::kABool));
    return it->get<bool>();
}

// Negative and fractional numbers fail the unsigned test. The range is checked before the cast,
// which would otherwise turn 0x100000000 into 0.
Loaded<std::uint32_t> id_value(const Json& v, std::string_view owner) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu)
        return std::unexpected(fmt::format(msg::kBadId, owner, quote_cut(json::write(v))));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Loaded<std::string> type_of(const Json& obj, std::string_view stage) {
    // Checked first because string_field looks the key up as in an object. No fallback is passed
    // on, so a missing type is an error.
    if (!obj.is_object()) return std::unexpected(fmt::format(msg::kNotObject, stage));
    return string_field(obj, "type", stage);
}

}  // namespace vx::tokenizer
