// The pre-tokenizers of tokenizer.json: pattern splits with their five ways of
// keeping the matches, the byte-level mapping (every byte to one printable
// character, GPT-2's table), Metaspace and whitespace splitting, and sequences.
#include "components.h"

#include "vx/tokenizer/tokenizer_messages.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>

namespace vx::tokenizer {

namespace {

// For "a--b" with each "-" a hit, the results are: Removed a, b; Isolated a, -, -, b;
// MergedWithPrevious a-, -, b; MergedWithNext a, -, -b; Contiguous a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A half-open byte range [begin, end) of the piece being split.
struct Segment {
    std::size_t begin, end;
    bool match;
};

// The whole of `text` as alternating runs, `match` marking the pattern's hits.
std::vector<Segment> segments(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& hits,
                              bool invert) {
    std::vector<Segment> out;
    std::size_t pos = 0;
    // Hits have to be ascending and must not overlap. Two that touch give two matching segments in
    // a row, which the merging behaviors rely on to tell them apart. With no hits the whole text
    // is one segment marked with invert, so Removed keeps it whole without invert and drops it
    // with invert.
    for (auto [b, e] : hits) {
        if (b > pos) out.push_back({pos, b, invert});
        out.push_back({b, e, !invert});
        pos = e;
    }
    if (pos < text.size()) out.push_back({pos, text.size(), invert});
    return out;
}

// The pieces that `behavior` keeps of one piece split at `hits`.
void split_into(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& hits, Behavior behavior,
                bool invert, Pieces& out) {
    const std::string_view text = piece.text;
    std::vector<std::pair<std::size_t, std::size_t>> keep;
    bool previous_match = false;
    const auto segs = segments(text, hits, invert);
    switch (behavior) {
        case Behavior::Removed:
            for (const Segment& s : segs)
                if (!s.match) keep.emplace_back(s.begin, s.end);
            break;
        case Behavior::Isolated:
            for (const Segment& s : segs) keep.emplace_back(s.begin, s.end);
            break;
        case Behavior::MergedWithPrevious:
            for (const Segment& s : segs) {
                // Only the first match of a row joins the text before it; the next one sees
                // previous_match set and stands alone. A match at the very start has nothing to
                // join, hence the test of keep.
                if (s.match && !previous_match && !keep.empty())
                    keep.back().second = s.end;
                else
                    keep.emplace_back(s.begin, s.end);
                previous_match = s.match;
            }
            break;
        case Behavior::MergedWithNext:
            // Walking backwards makes this the mirror of MergedWithPrevious: the match nearest to
            // the following text joins it. keep fills from the end, so it is reversed afterwards.
            for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
                if (it->match && !previous_match && !keep.empty())
                    keep.back().first = it->begin;
                else
                    keep.emplace_back(it->begin, it->end);
                previous_match = it->match;
            }
            std::reverse(keep.begin(), keep.end());
            break;
        case Behavior::Contiguous:
            for (std::size_t i = 0; i < segs.size(); ++i) {
                // The test of i protects keep.back(): previous_match starts as false, so a first
                // segment that is no match would otherwise try to extend an empty list.
                if (i > 0 && segs[i].match == previous_match)
                    keep.back().second = segs[i].end;
                else
                    keep.emplace_back(segs[i].begin, segs[i].end);
                previous_match = segs[i].match;
            }
            break;
    }
    // Empty ranges are dropped here for all behaviors. Only a piece that begins at byte 0 of a
    // piece at the start inherits at_start, which Metaspace reads later. Since text is a view into
    // piece, out must not be the vector that holds piece.
    for (auto [b, e] : keep)
        if (e > b) out.push_back({std::string(text.substr(b, e - b)), piece.at_start && b == 0});
}

class Split final : public PreTokenizer {
public:
    Split(Pattern p, Behavior b, bool invert) : pattern_(std::move(p)), behavior_(b), invert_(invert) {}
    Pieces split(Pieces pieces) const override {
        Pieces out;
        // Each piece is searched on its own, so a match can't span a boundary made by an earlier
        // step.
        for (const Piece& p : pieces) split_into(p, pattern_.find_all(p.text), behavior_, invert_, out);
        return out;
    }

private:
    Pattern pattern_;
    Behavior behavior_;
    bool invert_;
};

// GPT-2's byte table: printable Latin-1 bytes stand for themselves, the others
// for U+0100 onwards in byte order.
const std::array<std::string, 256>& byte_symbols() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        // next moves on only for bytes that are not printable. Bytes 0 to 32 are the first 33 of
        // them, so a space becomes U+0120 and a newline U+010A. All 256 symbols differ, so the
        // mapping can be reversed.
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            append_utf8(t[b], printable ? static_cast<char32_t>(b) : next++);
        }
        return t;
    }();
    return table;
}

// The order of the steps matters: the space is added and the pattern run on the real text, and
// only then are the bytes mapped. After the mapping a space is U+0120 and the pattern would no
// longer see it as white space.
class ByteLevel final : public PreTokenizer {
public:
    ByteLevel(bool add_prefix_space, std::optional<Pattern> split)
        : add_prefix_space_(add_prefix_space), split_(std::move(split)) {}
    Pieces split(Pieces pieces) const override {
        Pieces words;
        for (Piece& p : pieces) {
            // This applies to every incoming piece, not just the one at the start of the text. An
            // empty piece becomes a single space.
            if (add_prefix_space_ && !p.text.starts_with(' ')) p.text.insert(0, 1, ' ');
            if (split_)
                split_into(p, split_->find_all(p.text), Behavior::Isolated, false, words);
            else
                words.push_back(std::move(p));
        }
        const auto& table = byte_symbols();
        for (Piece& w : words) {
            std::string mapped;
            // The symbols lie below U+0800 and take one or two bytes in UTF-8, so twice the size
            // is always enough.
            mapped.reserve(w.text.size() * 2);
            // The loop variable has to be unsigned, since a negative char would index outside the
            // table. A two-byte character becomes two symbols: C3 A9 turns into U+00C3 U+00A9.
            for (unsigned char c : w.text) mapped += table[c];
            w.text = std::move(mapped);
        }
        return words;
    }

private:
    bool add_prefix_space_;
    std::optional<Pattern> split_;
};

class WhitespaceSplit final : public PreTokenizer {
public:
    Pieces split(Pieces pieces) const override {
        Pieces out;
        for (const Piece& piece : pieces) {
            const std::string& p = piece.text;
            // npos means that no word is open; any other value is the byte where the open word
            // began.
            std::size_t start = std::string::npos;
            // The lambda reads start by reference, so start must be reset only after the call. In
            // " ab c" the words are [1, 3) and [4, 5), and neither has at_start because of the
            // leading space.
            auto keep = [&](std::size_t end) { out.push_back({p.substr(start, end - start), piece.at_start && start == 0}); };
            for (std::size_t i = 0; i < p.size();) {
                std::size_t n = char_length(static_cast<unsigned char>(p[i]));
                // The test covers Unicode white space, such as U+00A0 and U+3000, so it needs the
                // whole code point and the loop moves by characters.
                bool space = u_isUWhiteSpace(static_cast<UChar32>(code_point_at(p, i)));
                if (space && start != std::string::npos) {
                    keep(i);
                    start = std::string::npos;
                } else if (!space && start == std::string::npos) {
                    start = i;
                }
                i += n;
            }
            // A word that runs to the end of the piece has no space after it to close it.
            if (start != std::string::npos) keep(p.size());
        }
        return out;
    }
};

// First adds the mark only to a piece with at_start set, so its effect depends on how earlier
// steps split the text.
enum class Prepend { Always, First, Never };

class Metaspace final : public PreTokenizer {
public:
    Metaspace(std::string replacement, Prepend prepend, bool split)
        : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
    Pieces split(Pieces pieces) const override {
        Pieces out;
        for (const Piece& piece : pieces) {
            Piece s{std::string(), piece.at_start};
            s.text.reserve(piece.text.size() + replacement_.size());
            // Going byte by byte is fine in UTF-8, where 0x20 never occurs inside a longer
            // character. Only the plain space is replaced; tabs and line breaks stay.
            for (char c : piece.text) {
                if (c == ' ')
                    s.text += replacement_;
                else
                    s.text.push_back(c);
            }
            bool prepend = prepend_ == Prepend::Always || (prepend_ == Prepend::First && piece.at_start);
            // The test runs after the replacement, so a text that began with a space already
            // carries the mark and doesn't get a second one.
            if (prepend && !s.text.starts_with(replacement_)) s.text.insert(0, replacement_);
            if (split_)
                split_into(s, Pattern::literal(replacement_).find_all(s.text), Behavior::MergedWithNext, false, out);
            else
                out.push_back(std::move(s));
        }
        return out;
    }

private:
    std::string replacement_;
    Prepend prepend_;
    bool split_;
};

class PreTokenizerSequence final : public PreTokenizer {
public:
    explicit PreTokenizerSequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    Pieces split(Pieces pieces) const override {
        // The pieces pass from step to step with their at_start flags; with no steps they come
        // back unchanged.
        for (const auto& s : steps_) pieces = s->split(std::move(pieces));
        return pieces;
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// GPT-2's own split, used by a ByteLevel step that is told to split.
constexpr std::string_view kGpt2Split = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

Loaded<std::unique_ptr<PreTokenizer>> make_split(const Json& j) {
    auto pattern = pattern_field(j, "Split");
    if (!pattern) return std::unexpected(pattern.error());
    auto behavior = string_field(j, "behavior", "Split");
    if (!behavior) return std::unexpected(behavior.error());
    auto invert = bool_field(j, "invert", "Split", false);
    if (!invert) return std::unexpected(invert.error());
    static constexpr std::pair<std::string_view, Behavior> kBehaviors[] = {
        {"Removed", Behavior::Removed},
        {"Isolated", Behavior::Isolated},
        {"MergedWithPrevious", Behavior::MergedWithPrevious},
        {"MergedWithNext", Behavior::MergedWithNext},
        {"Contiguous", Behavior::Contiguous}};
    for (auto [name, b] : kBehaviors)
        if (*behavior == name) return std::make_unique<Split>(std::move(*pattern), b, *invert);
    return std::unexpected(fmt::format(msg::kUnknownType, "Split behavior", quote_cut(*behavior)));
}

Loaded<std::unique_ptr<PreTokenizer>> make_metaspace(const Json& j) {
    auto replacement = string_field(j, "replacement", "Metaspace", "\u2581");
    if (!replacement) return std::unexpected(replacement.error());
    // An empty mark would turn spaces into nothing and leave the split without a literal to search
    // for.
    if (replacement->empty()) return std::unexpected(fmt::format(msg::kWrongType, "Metaspace", "replacement", msg::kACharacter));
    auto legacy = bool_field(j, "add_prefix_space", "Metaspace", true);
    if (!legacy) return std::unexpected(legacy.error());
    // add_prefix_space only picks the fallback; a prepend_scheme given in the JSON wins over it.
    auto scheme = string_field(j, "prepend_scheme", "Metaspace", *legacy ? "always" : "never");
    if (!scheme) return std::unexpected(scheme.error());
    auto split = bool_field(j, "split", "Metaspace", true);
    if (!split) return std::unexpected(split.error());
    Prepend prepend;
    if (*scheme == "always")
        prepend = Prepend::Always;
    else if (*scheme == "first")
        prepend = Prepend::First;
    else if (*scheme == "never")
        prepend = Prepend::Never;
    else
        return std::unexpected(fmt::format(msg::kUnknownType, "Metaspace prepend_scheme", quote_cut(*scheme)));
    return std::make_unique<Metaspace>(std::move(*replacement), prepend, *split);
}

}  // namespace

Loaded<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& j) {
    // As with normalizers, null is a success without a step, and the Sequence branch below leaves
    // such steps out.
    if (j.is_null()) return nullptr;
    auto type = type_of(j, "pre_tokenizer");
    if (!type) return std::unexpected(type.error());
    if (*type == "Split") return make_split(j);
    if (*type == "ByteLevel") {
        auto prefix = bool_field(j, "add_prefix_space", "ByteLevel", true);
        auto use_regex = bool_field(j, "use_regex", "ByteLevel", true);
        if (!prefix) return std::unexpected(prefix.error());
        if (!use_regex) return std::unexpected(use_regex.error());
        // Left empty when use_regex is false, which makes ByteLevel map whole pieces without
        // splitting them.
        std::optional<Pattern> split;
        if (*use_regex) {
            // In this pattern a run of spaces leaves its last one to the following word: "a   b"
            // gives "a", two spaces, and " b".
            auto p = Pattern::regex(kGpt2Split, "ByteLevel");
            if (!p) return std::unexpected(p.error());
            split = std::move(*p);
        }
        return std::make_unique<ByteLevel>(*prefix, std::move(split));
    }
    if (*type == "Metaspace") return make_metaspace(j);
    if (*type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
    if (*type == "Sequence") {
        auto list = field(j, "pretokenizers", "Sequence");
        if (!list) return std::unexpected(list.error());
        if (!(*list)->is_array())
            return std::unexpected(fmt::format(msg::kWrongType, "Sequence", "pretokenizers", msg::kAList));
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        for (const Json& step : **list) {
            // Sequences may nest, and the first step that fails to load fails the whole sequence.
            auto p = make_pre_tokenizer(step);
            if (!p) return std::unexpected(p.error());
            if (*p) steps.push_back(std::move(*p));
        }
        return std::make_unique<PreTokenizerSequence>(std::move(steps));
    }
    return std::unexpected(fmt::format(msg::kUnknownType, "pre_tokenizer", quote_cut(*type)));
}

}  // namespace vx::tokenizer
