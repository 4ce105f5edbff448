// The normalizers of tokenizer.json: Unicode forms and lower case through ICU,
// pattern replacement, sequences, and the Precompiled charsmap (a 4-byte size,
// a darts-clone double array, then a pool of NUL-terminated replacements),
// applied as sentencepiece applies it: the longest matching prefix at each
// position, else one character unchanged.
#include "components.h"

#include "vx/ascii.h"
#include "vx/tokenizer/tokenizer_messages.h"
#include "vx/utf8.h"

#include <fmt/format.h>
#include <sodium.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <cstring>

namespace vx::tokenizer {

namespace {

// The cast matters where char is signed: without it a byte such as 0xC3 would be negative and pass
// the test. An empty string counts as ASCII.
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class UnicodeForm final : public Normalizer {
public:
    // ICU owns the shared instance behind n, so the class keeps the pointer and never deletes it.
    explicit UnicodeForm(const icu::Normalizer2* n) : n_(n) {}
    std::string normalize(std::string text) const override {
        if (is_ascii(text)) return text;  // every form leaves ASCII as it is
        std::string out;
        icu::StringByteSink<std::string> sink(&out);
        UErrorCode status = U_ZERO_ERROR;
        n_->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                          status);
        // On an ICU error the input is returned instead of whatever the sink has received so far;
        // normalize has no way to report a failure.
        return U_SUCCESS(status) ? out : text;
    }

private:
    const icu::Normalizer2* n_;
};

class Lowercase final : public Normalizer {
public:
    std::string normalize(std::string text) const override {
        if (is_ascii(text)) {
            return vx::ascii_lower(text);
        }
        // Lower case can change the byte length, as U+0130 becomes i plus U+0307, two bytes into
        // three, so the result goes to a second string.
        std::string out;
        icu::StringByteSink<std::string> sink(&out);
        UErrorCode status = U_ZERO_ERROR;
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                                  nullptr, status);
        return U_SUCCESS(status) ? out : text;
    }
};

class Replace final : public Normalizer {
public:
    Replace(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
    std::string normalize(std::string text) const override {
        auto matches = pattern_.find_all(text);
        if (matches.empty()) return text;
        std::string out;
        out.reserve(text.size());
        std::size_t pos = 0;
        // The matches have to come in ascending order without overlap, or b - pos would wrap. For
        // "a--b" with the match (1, 3) and the content "_", the loop appends "a" and "_" and sets
        // pos to 3; the append after it adds "b".
        for (auto [b, e] : matches) {
            out.append(text, pos, b - pos);
            out += content_;
            pos = e;
        }
        out.append(text, pos);
        return out;
    }

private:
    Pattern pattern_;
    std::string content_;
};

class NormalizerSequence final : public Normalizer {
public:
    explicit NormalizerSequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    std::string normalize(std::string text) const override {
        // Each step works on the output of the one before, so the order of the list decides the
        // result.
        for (const auto& s : steps_) text = s->normalize(std::move(text));
        return text;
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

class Precompiled final : public Normalizer {
public:
    static Loaded<std::unique_ptr<Normalizer>> load(std::string_view b64) {
        // Base64 decodes to fewer bytes than it has characters, so a buffer of the input's size is
        // enough; the resize below cuts it to the decoded length.
        std::string blob(b64.size(), '\0');
        std::size_t len = 0;
        // With no ignore set and no end pointer, sodium fails on any character it can't decode,
        // line breaks included, instead of stopping there with success.
        if (!b64.empty() &&
            sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), b64.data(), b64.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
            return std::unexpected(fmt::format(msg::kBadCharsmap, msg::kCharsmapNotBase64));
        blob.resize(len);
        auto p = std::make_unique<Precompiled>();
        if (blob.empty()) return p;  // no map: text passes unchanged
        std::uint32_t trie_bytes = 0;
        // This has to come before the overrun test, where blob.size() - 4 would wrap for a shorter
        // blob.
        if (blob.size() < 4) return std::unexpected(fmt::format(msg::kBadCharsmap, msg::kCharsmapShort));
        std::memcpy(&trie_bytes, blob.data(), 4);
        // A trie of 8 bytes needs a blob of at least 12 and gives two units; a size of 6 would
        // split a unit and is refused.
        if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4)
            return std::unexpected(fmt::format(msg::kBadCharsmap, msg::kCharsmapOverrun));
        p->units_.resize(trie_bytes / 4);
        std::memcpy(p->units_.data(), blob.data() + 4, trie_bytes);
        p->pool_ = blob.substr(4 + trie_bytes);
        if (!utf8::valid(p->pool_))  // every later stage relies on well-formed text
            return std::unexpected(fmt::format(msg::kBadCharsmap, msg::kCharsmapNotUtf8));
        return p;
    }

    std::string normalize(std::string text) const override {
        // longest_match reads units_[0] without a test, so an empty trie has to be caught here.
        if (units_.empty()) return text;
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            auto [len, replacement] = longest_match(std::string_view(text).substr(i));
            // The length decides, not the replacement: a key with an empty replacement is deleted
            // from the text. What goes to out is not matched again.
            if (len) {
                out += replacement;
                i += len;
            } else {
                std::size_t n = std::min(char_length(static_cast<unsigned char>(text[i])), text.size() - i);
                out.append(text, i, n);
                i += n;
            }
        }
        return out;
    }

private:
    // Unit fields of the double array.
    static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
    // Bit 31 stays in the label, so a unit that has it set never equals a text byte and can't be
    // taken for a child.
    static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
    static bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
    static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }

    // Length of the longest key that prefixes `s` and its replacement; 0 when none.
    std::pair<std::size_t, std::string_view> longest_match(std::string_view s) const {
        std::size_t best_len = 0;
        std::string_view best;
        // offset shifts by 8 more bits when bit 9 is set: 0x400 gives 1, 0x600 gives 256.
        std::size_t node = offset(units_[0]);
        for (std::size_t k = 0; k < s.size(); ++k) {
            auto c = static_cast<unsigned char>(s[k]);
            // XOR with zero would leave node on the parent's value unit, so a NUL in the text ends
            // the search.
            if (c == 0) break;
            // The parent's base XOR the byte is the child's index: base 256 and byte 0x61 give
            // 353. The label test then confirms that the unit there stands for this byte.
            node ^= c;
            if (node >= units_.size() || label(units_[node]) != c) break;
            bool leaf = has_leaf(units_[node]);
            // node becomes the child's own base: the start for the next byte and, when the leaf
            // bit is set, the index of the unit that holds the value.
            node ^= offset(units_[node]);
            if (node >= units_.size()) break;
            if (leaf) {
                std::size_t at = value(units_[node]);
                if (at >= pool_.size()) break;
                std::size_t end = pool_.find('\0', at);
                if (end == std::string::npos) break;
                // A longer key overwrites a shorter one, and every break keeps the last one found:
                // with the keys "a" and "ab", "abc" ends at length 2.
                best_len = k + 1;
                best = std::string_view(pool_).substr(at, end - at);
            }
        }
        return {best_len, best};
    }

    std::vector<std::uint32_t> units_;
    std::string pool_;
};

// Null means that type names none of the four forms or that ICU could not supply the instance;
// make_normalizer then goes on to the other type names.
const icu::Normalizer2* icu_form(std::string_view type) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    if (type == "NFC") n = icu::Normalizer2::getNFCInstance(status);
    if (type == "NFKC") n = icu::Normalizer2::getNFKCInstance(status);
    if (type == "NFD") n = icu::Normalizer2::getNFDInstance(status);
    if (type == "NFKD") n = icu::Normalizer2::getNFKDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

}  // namespace

Loaded<std::unique_ptr<Normalizer>> make_normalizer(const Json& j) {
    // A null pointer here is a success that means no normalizer, so callers have to test the
    // pointer as well as the error.
    if (j.is_null()) return nullptr;
    auto type = type_of(j, "normalizer");
    if (!type) return std::unexpected(type.error());
    if (const icu::Normalizer2* n = icu_form(*type)) return std::make_unique<UnicodeForm>(n);
    if (*type == "Lowercase") return std::make_unique<Lowercase>();
    if (*type == "Replace") {
        auto p = pattern_field(j, "Replace");
        if (!p) return std::unexpected(p.error());
        auto content = string_field(j, "content", "Replace");
        if (!content) return std::unexpected(content.error());
        return std::make_unique<Replace>(std::move(*p), std::move(*content));
    }
    if (*type == "Precompiled") {
        auto map = string_field(j, "precompiled_charsmap", "Precompiled", "");
        if (!map) return std::unexpected(map.error());
        return Precompiled::load(*map);
    }
    if (*type == "Sequence") {
        auto list = field(j, "normalizers", "Sequence");
        if (!list) return std::unexpected(list.error());
        if (!(*list)->is_array()) return std::unexpected(fmt::format(msg::kWrongType, "Sequence", "normalizers", msg::kAList));
        std::vector<std::unique_ptr<Normalizer>> steps;
        for (const Json& step : **list) {
            auto n = make_normalizer(step);
            if (!n) return std::unexpected(n.error());
            // A null step is left out because NormalizerSequence calls through every pointer it
            // holds.
            if (*n) steps.push_back(std::move(*n));
        }
        return std::make_unique<NormalizerSequence>(std::move(steps));
    }
    return std::unexpected(fmt::format(msg::kUnknownType, "normalizer", quote_cut(*type)));
}

}  // namespace vx::tokenizer
