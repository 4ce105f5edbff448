// The two tokenizer models. BPE: a word starts as one symbol per character
// (the last one carrying the end-of-word suffix) and the adjacent pair of
// lowest merge rank is merged until none is left. Unigram: the Viterbi path of
// highest total score over the vocabulary's pieces, one unknown-id step of a
// low score for a character no piece starts with, runs of unknowns fused.
#include "components.h"

#include "vx/tokenizer/tokenizer_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <tuple>
#include <unordered_map>

namespace vx::tokenizer {

namespace {

// is_transparent, together with equal_to<>, lets find take a string_view without building a
// std::string for each lookup.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

std::optional<std::uint32_t> lookup(const Vocab& v, std::string_view token) {
    auto it = v.find(token);
    if (it == v.end()) return std::nullopt;
    return it->second;
}

// "<0xAB>" tokens for each byte of `text`, when the vocabulary has them all.
bool byte_tokens(const Vocab& v, std::string_view text, std::vector<std::uint32_t>& out) {
    // Ids are gathered aside and appended only once every byte has its token, so a false return
    // leaves out untouched.
    std::vector<std::uint32_t> ids;
    for (unsigned char c : text) {
        auto id = lookup(v, fmt::format("<0x{:02X}>", c));
        if (!id) return false;
        ids.push_back(*id);
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return true;
}

// make_bpe fills the fields once; after that tokenize only reads them and keeps its symbols and
// queue local to the call.
class Bpe final : public Model {
public:
    Vocab vocab;
    // (left id << 32 | right id) -> (rank, merged id)
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;
    // When unset, a character that is neither in the vocabulary nor covered by byte tokens yields
    // no id at all.
    std::optional<std::uint32_t> unk;
    std::string prefix, suffix;
    bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab, token); }

    void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
        if (word.empty()) return;
        // With ignore_merges a word that is itself a vocabulary entry is emitted whole; other
        // words still go through the merges.
        if (ignore_merges)
            if (auto id = lookup(vocab, word)) return out.push_back(*id);
        std::vector<Symbol> symbols = initial_symbols(word);
        // Merged-away symbols stay in the vector, marked dead. The left one of a pair survives in
        // its slot, so reading the slots in order gives the ids in text order.
        merge_all(symbols);
        for (const Symbol& s : symbols)
            if (s.alive) out.push_back(s.id);
    }

private:
    // A node of a doubly linked list held in a vector: prev and next are indices, and -1 marks
    // either end.
    struct Symbol {
        std::uint32_t id;
        int prev, next;
        bool alive = true;
    };
    // A merge as it looked when queued. The symbols may change before it is popped, so merged is
    // kept to compare against the current pair.
    struct Candidate {
        std::uint32_t rank;
        int pos;
        std::uint32_t merged;
        // With std::greater this makes the queue yield the lowest rank first and, among equals,
        // the leftmost: "aaa" with the merge a+a becomes "aa", "a" and not "a", "aa".
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };

    std::vector<Symbol> initial_symbols(std::string_view word) const {
        std::vector<std::uint32_t> ids;
        bool last_unk = false;
        std::string symbol;
        for (std::size_t i = 0; i < word.size();) {
            // The clamp keeps a character cut off at the end of the word inside it.
            std::size_t n = std::min(char_length(static_cast<unsigned char>(word[i])), word.size() - i);
            std::string_view ch = word.substr(i, n);
            symbol.clear();
            // With the prefix "##" and the suffix "</w>", the word "hi" is looked up as "h" and
            // "##i</w>". A word of one character gets the suffix but no prefix.
            if (i > 0) symbol += prefix;
            symbol += ch;
            if (i + n == word.size()) symbol += suffix;
            i += n;
            // The order is the decorated symbol, then byte tokens of the bare character without
            // prefix or suffix, then the unknown token.
            if (auto id = lookup(vocab, symbol)) {
                ids.push_back(*id);
                last_unk = false;
            } else if (byte_fallback && byte_tokens(vocab, ch, ids)) {
                last_unk = false;
            } else if (unk) {
                // With fuse_unk a run of unknown characters gives one id; any character resolved
                // in between starts a new run.
                if (!(fuse_unk && last_unk)) ids.push_back(*unk);
                last_unk = true;
            }
        }
        // The links are built only after all ids are known, since one character may give several
        // byte ids, or none when an unknown is fused or dropped.
        std::vector<Symbol> symbols(ids.size());
        for (std::size_t k = 0; k < ids.size(); ++k)
            symbols[k] = {ids[k], static_cast<int>(k) - 1, k + 1 < ids.size() ? static_cast<int>(k) + 1 : -1};
        return symbols;
    }

    // Returns null when the pair has no merge, else a pointer into merges, which does not change
    // during tokenizing.
    const std::pair<std::uint32_t, std::uint32_t>* merge_of(std::uint32_t a, std::uint32_t b) const {
        auto it = merges.find((static_cast<std::uint64_t>(a) << 32) | b);
        return it == merges.end() ? nullptr : &it->second;
    }

    // Seeds a queue with each adjacent pair that has a merge, then applies the best one and offers
    // the two pairs it created. Outdated entries are not removed from the queue but recognized and
    // skipped when popped.
    void merge_all(std::vector<Symbol>& s) const {
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
        auto offer = [&](int left) {
            // A negative left is the missing neighbour of the first symbol; a negative next means
            // there is nothing to the right to merge with.
            if (left < 0 || s[left].next < 0) return;
            if (auto m = merge_of(s[left].id, s[s[left].next].id)) queue.push({m->first, left, m->second});
        };
        for (int k = 0; k + 1 < static_cast<int>(s.size()); ++k) offer(k);
        while (!queue.empty()) {
            Candidate c = queue.top();
            queue.pop();
            Symbol& left = s[c.pos];
            // The symbol may have been absorbed by its left neighbour, or have become the last
            // one.
            if (!left.alive || left.next < 0) continue;
            // Looks the pair up again as it stands now. In "abc", if b+c was merged first, the
            // queued a+b at position 0 now faces a+bc, which has another merge or none, so the
            // entry is dropped.
            auto m = merge_of(left.id, s[left.next].id);
            if (!m || m->second != c.merged) continue;  // one side has changed since it was offered
            Symbol& right = s[left.next];
            left.id = c.merged;
            right.alive = false;
            // Unlinks the right symbol; the next line repairs the back link of the symbol after
            // it, which later offers to the left rely on.
            left.next = right.next;
            if (right.next >= 0) s[right.next].prev = c.pos;
            // Only the pairs on either side of the merged symbol are new; the rest are already
            // queued.
            offer(left.prev);
            offer(c.pos);
        }
    }
};

// Accepts both forms of a merge: the string "a b" and the list ["a", "b"]. Only the list form can
// carry tokens with spaces freely.
Loaded<std::pair<std::string, std::string>> merge_pair(const Json& m) {
    if (m.is_string()) {
        const auto& text = m.get_ref<const std::string&>();
        // The search starts at 1 so that a leading space can belong to the left token. A second
        // space would make the split ambiguous, so such a merge is refused.
        auto space = text.find(' ', 1);
        if (space != std::string::npos && text.find(' ', space + 1) == std::string::npos)
            return std::pair{text.substr(0, space), text.substr(space + 1)};
        return std::unexpected(fmt::format(msg::kBadMerge, quote_cut(text)));
    }
    if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
        return std::pair{m[0].get<std::string>(), m[1].get<std::string>()};
    return std::unexpected(fmt::format(msg::kWrongType, "BPE", "merges", msg::kAListOfPairs));
}

// The vocabulary is read first because the unknown token and the merges are resolved against it.
// Any error returns at once, and the half-built model is freed with its unique_ptr.
Loaded<std::unique_ptr<Model>> make_bpe(const Json& j) {
    auto bpe = std::make_unique<Bpe>();
    auto vocab = field(j, "vocab", "BPE");
    if (!vocab) return std::unexpected(vocab.error());
    if (!(*vocab)->is_object()) return std::unexpected(fmt::format(msg::kWrongType, "BPE", "vocab", msg::kAnObject));
    bpe->vocab.reserve((*vocab)->size());
    for (const auto& [token, id] : (*vocab)->items()) {
        auto v = id_value(id, "BPE");
        if (!v) return std::unexpected(v.error());
        bpe->vocab.emplace(token, *v);
    }
    for (auto [key, target] : {std::pair{"continuing_subword_prefix", &bpe->prefix},
                               std::pair{"end_of_word_suffix", &bpe->suffix}}) {
        // A missing or null field becomes "", which adds nothing to a symbol.
        auto s = string_field(j, key, "BPE", "");
        if (!s) return std::unexpected(s.error());
        *target = std::move(*s);
    }
    for (auto [key, target] : {std::pair{"fuse_unk", &bpe->fuse_unk}, std::pair{"byte_fallback", &bpe->byte_fallback},
                               std::pair{"ignore_merges", &bpe->ignore_merges}}) {
        auto b = bool_field(j, key, "BPE", false);
        if (!b) return std::unexpected(b.error());
        *target = *b;
    }
    // Merging here has no random element, so dropout is accepted only when absent, null or 0.
    if (auto it = j.find("dropout"); it != j.end() && !it->is_null() && !(it->is_number() && it->get<double>() == 0.0))
        return std::unexpected(fmt::format(msg::kUnsupported, "BPE", "dropout"));
    auto unk = string_field(j, "unk_token", "BPE", "");
    if (!unk) return std::unexpected(unk.error());
    // An empty unk_token counts as none given and leaves unk unset; a non-empty one must be in the
    // vocabulary.
    if (!unk->empty()) {
        bpe->unk = lookup(bpe->vocab, *unk);
        if (!bpe->unk) return std::unexpected(fmt::format(msg::kUnknownToken, "BPE", quote_cut(*unk)));
    }

    auto merges = field(j, "merges", "BPE");
    if (!merges) return std::unexpected(merges.error());
    if (!(*merges)->is_array()) return std::unexpected(fmt::format(msg::kWrongType, "BPE", "merges", msg::kAList));
    bpe->merges.reserve((*merges)->size());
    // The rank is the position in the list, so earlier merges win.
    std::uint32_t rank = 0;
    std::string joined;
    for (const Json& m : **merges) {
        auto pair = merge_pair(m);
        if (!pair) return std::unexpected(pair.error());
        auto& [a, b] = *pair;
        std::string_view tail = b;
        // The prefix marks a symbol inside a word and must not end up in the middle of the joined
        // token: "a" + "##b" gives "ab", and "##a" + "##b" gives "##ab".
        if (!bpe->prefix.empty() && tail.starts_with(bpe->prefix)) tail.remove_prefix(bpe->prefix.size());
        joined.assign(a).append(tail);
        auto ia = lookup(bpe->vocab, a), ib = lookup(bpe->vocab, b);
        auto merged = lookup(bpe->vocab, joined);
        // Both parts and the result need ids, since merge_all works on ids alone.
        if (!ia || !ib || !merged) return std::unexpected(fmt::format(msg::kBadMerge, quote_cut(a + " " + b)));
        // A repeated pair keeps its first rank and result, though the counter still moves on.
        bpe->merges.try_emplace((static_cast<std::uint64_t>(*ia) << 32) | *ib, rank++, *merged);
    }
    return bpe;
}

// A byte trie over the pieces: (node << 8 | byte) -> child node.
class Trie {
public:
    // A node's number is its index in values_, with the root at 0. Inserting "ab" into an empty
    // trie creates nodes 1 and 2 and stores the value at 2.
    void insert(std::string_view key, std::uint32_t value) {
        std::uint32_t node = 0;
        for (unsigned char c : key) {
            // The new child takes the current size as its number, so values_ must grow by one
            // exactly when an edge is added; otherwise numbers and slots drift apart.
            auto [it, added] = edges_.try_emplace(edge(node, c), static_cast<std::uint32_t>(values_.size()));
            if (added) values_.push_back(kNone);
            node = it->second;
        }
        if (values_[node] == kNone) values_[node] = value;  // the first of equal pieces wins
    }
    // Calls `found(length, value)` for every key that prefixes `s`, shortest first.
    template <class F>
    void prefixes(std::string_view s, F&& found) const {
        // With keys "a" and "abc", the text "abcd" reports lengths 1 and 3, then stops at the
        // missing edge for "d".
        std::uint32_t node = 0;
        for (std::size_t k = 0; k < s.size(); ++k) {
            auto it = edges_.find(edge(node, static_cast<unsigned char>(s[k])));
            if (it == edges_.end()) return;
            node = it->second;
            // Nodes that are only on the way to a longer key hold kNone and are passed over.
            if (values_[node] != kNone) found(k + 1, values_[node]);
        }
    }

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    static std::uint64_t edge(std::uint32_t node, unsigned char c) { return (static_cast<std::uint64_t>(node) << 8) | c; }
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::vector<std::uint32_t> values_{kNone};
};

class Unigram final : public Model {
public:
    Vocab vocab;
    // Indexed by id. The trie returns these same ids, so each id it holds must have a score here.
    std::vector<double> scores;
    Trie trie;
    std::uint32_t unk_id = 0;
    double unk_score = 0.0;
    bool byte_fallback = false;

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab, token); }

    void tokenize(std::string_view piece, std::vector<std::uint32_t>& out) const override {
        const std::size_t n = piece.size();
        // The best known way to reach one byte offset: its total score, where its last piece
        // starts, and that piece's id.
        struct Best {
            double score = -std::numeric_limits<double>::infinity();
            std::size_t start = 0;
            std::uint32_t id = 0;
            bool reached = false;
        };
        // One slot per offset from 0 to n. An empty piece leaves only slot 0, so the path is empty
        // and no id is written.
        std::vector<Best> best(n + 1);
        best[0].score = 0.0;
        best[0].reached = true;
        for (std::size_t i = 0; i < n;) {
            std::size_t clen = std::min(char_length(static_cast<unsigned char>(piece[i])), n - i);
            if (best[i].reached) {
                const double base = best[i].score;
                bool single = false;
                auto offer = [&](std::size_t end, std::uint32_t id, double score) {
                    double candidate = base + score;
                    // With a = -1, b = -1 and ab = -1.5, the text "ab" first reaches offset 2 with
                    // -1.5; a then b gives -2 and loses. On a tie the earlier start stays, because
                    // the comparison is strict.
                    if (!best[end].reached || candidate > best[end].score) best[end] = {candidate, i, id, true};
                };
                trie.prefixes(piece.substr(i), [&](std::size_t len, std::uint32_t id) {
                    offer(i + len, id, scores[id]);
                    // A piece that covers exactly this character makes the unknown step
                    // unnecessary.
                    if (len == clen) single = true;
                });
                // Offered even when longer pieces match here, since the text after them may not
                // fit. It makes each next character boundary reachable, so offset n always has a
                // path back to 0.
                if (!single) offer(i + clen, unk_id, unk_score);
            }
            i += clen;
        }
        std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>> path;  // (start, end, id), last first
        // Follows the starts back from the end; each start lies before its end, so the walk
        // finishes at 0.
        for (std::size_t end = n; end > 0; end = best[end].start) path.emplace_back(best[end].start, end, best[end].id);
        std::reverse(path.begin(), path.end());
        for (std::size_t k = 0; k < path.size(); ++k) {
            auto [start, end, id] = path[k];
            if (id == unk_id) {
                while (k + 1 < path.size() && std::get<2>(path[k + 1]) == unk_id) end = std::get<1>(path[++k]);
                // The fused run is spelled out as byte tokens as a whole. If one of its bytes has
                // no token, the run gives a single unknown id instead.
                if (byte_fallback && byte_tokens(vocab, piece.substr(start, end - start), out)) continue;
            }
            out.push_back(id);
        }
    }
};

Loaded<std::unique_ptr<Model>> make_unigram(const Json& j) {
    auto u = std::make_unique<Unigram>();
    auto vocab = field(j, "vocab", "Unigram");
    if (!vocab) return std::unexpected(vocab.error());
    if (!(*vocab)->is_array()) return std::unexpected(fmt::format(msg::kWrongType, "Unigram", "vocab", msg::kAList));
    double min_score = std::numeric_limits<double>::infinity();
    for (const Json& entry : **vocab) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
            return std::unexpected(fmt::format(msg::kWrongType, "Unigram", "vocab", msg::kAListOfPieces));
        const auto& piece = entry[0].get_ref<const std::string&>();
        // The id is the position in the list.
        auto id = static_cast<std::uint32_t>(u->scores.size());
        u->scores.push_back(entry[1].get<double>());
        min_score = std::min(min_score, u->scores.back());
        // A repeated piece keeps the first id, yet its score was still pushed above, so later ids
        // stay in step with their positions.
        u->vocab.try_emplace(piece, id);
        // An empty piece takes up an id but no trie entry, as it could never move the path
        // forward.
        if (!piece.empty()) u->trie.insert(piece, id);
    }
    // Past this check min_score comes from a real entry, which unk_score below depends on.
    if (u->scores.empty()) return std::unexpected(fmt::format(msg::kMissing, "Unigram", msg::kVocabEntries));
    auto unk = j.find("unk_id");
    // tokenize needs an id for its unknown step, so a vocabulary without one is refused.
    if (unk == j.end() || unk->is_null()) return std::unexpected(fmt::format(msg::kUnsupported, "Unigram", msg::kNoUnkId));
    auto id = id_value(*unk, "Unigram");
    if (!id) return std::unexpected(id.error());
    // The unknown id must name an entry of the list.
    if (*id >= u->scores.size()) return std::unexpected(fmt::format(msg::kBadId, "Unigram", *id));
    u->unk_id = *id;
    // With a lowest score of -12 an unknown step costs -22, below that of any single piece.
    u->unk_score = min_score - 10.0;  // sentencepiece's penalty for an unknown character
    auto fallback = bool_field(j, "byte_fallback", "Unigram", false);
    if (!fallback) return std::unexpected(fallback.error());
    u->byte_fallback = *fallback;
    return u;
}

}  // namespace

// A value that is not an object, null included, is refused by type_of, and so is a model without a
// type.
Loaded<std::unique_ptr<Model>> make_model(const Json& j) {
    auto type = type_of(j, "model");
    if (!type) return std::unexpected(type.error());
    if (*type == "BPE") return make_bpe(j);
    if (*type == "Unigram") return make_unigram(j);
    return std::unexpected(fmt::format(msg::kUnknownType, "model", quote_cut(*type)));
}

}  // namespace vx::tokenizer
