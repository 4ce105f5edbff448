// Loading a tokenizer.json into one pipeline, and encoding through it: added
// tokens are split out of the raw text (and, for those marked normalized, out
// of the normalized text), the rest is normalized, pre-tokenized and handed
// to the model piece by piece; the post-processor adds its tokens on request.
#include "vx/tokenizer/tokenizer.h"

#include "components.h"
#include "vx/file.h"
#include "vx/tokenizer/tokenizer_messages.h"
#include "vx/utf8.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

namespace vx::tokenizer {

namespace {

// Builds a Pipeline from the JSON document and runs text through it. from_json makes every stage
// before it fills the Pipeline, so a caller gets a complete tokenizer or an error text. encode
// cuts the text at raw added tokens and sends each part through encode_raw and then
// encode_normalized; all of them append to one id vector, so ids stay in text order.
// Post-processing comes last, on the finished ids. After loading, the Pipeline is only read.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // Only called when special tokens are to be added.
    virtual std::vector<std::uint32_t> add_special(std::vector<std::uint32_t> ids) const = 0;
};

// Lays the ids out by a template resolved at load time. With items {5}, nullopt, {7} and ids 1, 2
// the result is 5, 1, 2, 7.
class TemplateProcessing final : public PostProcessor {
public:
    // Each item: the sequence itself (nullopt) or the ids of a special token.
    std::vector<std::optional<std::vector<std::uint32_t>>> items;
    std::vector<std::uint32_t> add_special(std::vector<std::uint32_t> ids) const override {
        std::vector<std::uint32_t> out;
        for (const auto& item : items) {
            // A reference to either vector, with no copy. ids is not moved from, because a
            // template may name the sequence more than once.
            const auto& part = item ? *item : ids;
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
};

class SequenceProcessing final : public PostProcessor {
public:
    std::vector<std::unique_ptr<PostProcessor>> steps;
    std::vector<std::uint32_t> add_special(std::vector<std::uint32_t> ids) const override {
        // Each step receives the whole output of the step before, so a later step puts its tokens
        // outside those of an earlier one.
        for (const auto& s : steps) ids = s->add_special(std::move(ids));
        return ids;
    }
};

// Reads only the "single" template and turns its token names into ids now, so an unknown name
// fails the load and not a later encode.
Loaded<std::unique_ptr<PostProcessor>> make_template(const Json& j) {
    auto single = field(j, "single", "TemplateProcessing");
    if (!single) return std::unexpected(single.error());
    // May stay null: a template that names no special token loads without this table.
    const Json* specials = j.contains("special_tokens") ? &j["special_tokens"] : nullptr;
    auto special_ids = [&](const std::string& name) -> Loaded<std::vector<std::uint32_t>> {
        if (!specials || !specials->contains(name) || !(*specials)[name].contains("ids"))
            return std::unexpected(fmt::format(msg::kMissing, "TemplateProcessing special_tokens", quote_cut(name)));
        std::vector<std::uint32_t> ids;
        for (const Json& v : (*specials)[name]["ids"]) {
            auto id = id_value(v, "TemplateProcessing");
            if (!id) return std::unexpected(id.error());
            ids.push_back(*id);
        }
        return ids;
    };
    auto t = std::make_unique<TemplateProcessing>();
    if (!(*single)->is_array())
        return std::unexpected(fmt::format(msg::kWrongType, "TemplateProcessing", "single", msg::kAList));
    for (const Json& item : **single) {
        if (item.is_object() && item.contains("Sequence")) {
            t->items.emplace_back(std::nullopt);
        } else if (item.is_object() && item.contains("SpecialToken") && item["SpecialToken"].contains("id") &&
                   item["SpecialToken"]["id"].is_string()) {
            auto ids = special_ids(item["SpecialToken"]["id"].get<std::string>());
            if (!ids) return std::unexpected(ids.error());
            t->items.emplace_back(std::move(*ids));
        } else {
            return std::unexpected(
                fmt::format(msg::kWrongType, "TemplateProcessing", "single", msg::kAListOfTemplateItems));
        }
    }
    return t;
}

// RobertaProcessing's [cls, id] and [sep, id].
Loaded<std::uint32_t> pair_id(const Json& j, std::string_view key) {
    auto f = field(j, key, "RobertaProcessing");
    if (!f) return std::unexpected(f.error());
    if (!(*f)->is_array() || (*f)->size() != 2)
        return std::unexpected(fmt::format(msg::kWrongType, "RobertaProcessing", key, msg::kATokenAndId));
    // Only the id is used; the token text at index 0 is not compared with the vocabulary.
    return id_value((**f)[1], "RobertaProcessing");
}

}  // namespace

struct AddedToken {
    std::string content;
    std::uint32_t id = 0;
    // lstrip and rstrip make a match swallow the whitespace on that side, single_word refuses a
    // match that touches a word character, and normalized decides which of the two matchers gets
    // the token.
    bool lstrip = false, rstrip = false, single_word = false, normalized = false;
};

// ICU counts letters of every script, so a Chinese character next to a single_word token prevents
// the match just as a Latin letter does.
static bool word_char(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

// Leftmost-longest matching of a set of added tokens.
class AddedMatcher {
public:
    void add(const AddedToken& t) {
        // An empty token would match without advancing, and split would stay at the same position
        // forever.
        if (t.content.empty()) return;
        tokens_.push_back(t);
        first_byte_[static_cast<unsigned char>(t.content[0])] = true;
    }
    // Call once after the last add and before split. Longest first lets split take the first token
    // that fits; the stable sort keeps file order among equal lengths, so of two tokens with the
    // same content the earlier wins.
    void finish() {
        std::stable_sort(tokens_.begin(), tokens_.end(),
                         [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    }
    bool empty() const { return tokens_.empty(); }

    // Calls text(part) and token(id) in order over `s`.
    template <class Text, class Token>
    void split(std::string_view s, Text&& text, Token&& token) const {
        std::size_t done = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A cheap test that skips most positions. The cast matters: bytes from 0x80 up may be
            // negative as char and would index outside the table.
            if (!first_byte_[static_cast<unsigned char>(s[i])]) continue;
            const AddedToken* hit = nullptr;
            for (const AddedToken& t : tokens_) {
                // compare clips at the end of s, so a token longer than what is left is simply
                // unequal.
                if (s.compare(i, t.content.size(), t.content) != 0) continue;
                // Moves on to the shorter tokens, one of which may still fit at this position.
                if (t.single_word && !alone(s, i, i + t.content.size())) continue;
                hit = &t;
                break;
            }
            if (!hit) continue;
            std::size_t begin = i, end = i + hit->content.size();
            // Stops at done, so whitespace already taken by the previous token is not taken twice.
            // With both strips set, "a  <m> b" has its match at 3 to 6, widened to 1 to 7, which
            // leaves the texts "a" and "b".
            if (hit->lstrip)
                while (begin > done && is_space(s[begin - 1])) --begin;
            if (hit->rstrip)
                while (end < s.size() && is_space(s[end])) ++end;
            if (begin > done) text(s.substr(done, begin - done));
            token(hit->id);
            done = end;
            // The loop's own increment then lands on end.
            i = end - 1;
        }
        if (done < s.size()) text(s.substr(done));
    }

private:
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    // Looks at the whole characters on both sides of [b, e). Going left it steps back over UTF-8
    // continuation bytes (10xxxxxx) to the lead byte; the edges of the text count as no neighbour.
    static bool alone(std::string_view s, std::size_t b, std::size_t e) {
        if (b > 0) {
            std::size_t p = b - 1;
            while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
            if (word_char(code_point_at(s, p))) return false;
        }
        return e >= s.size() || !word_char(code_point_at(s, e));
    }
    std::vector<AddedToken> tokens_;
    std::array<bool, 256> first_byte_{};
};

// Normalizer, pre-tokenizer and post-processor may be null and are tested before use. The model is
// used without a test, as from_json refuses a document that has none.
struct Pipeline {
    std::vector<AddedToken> added;
    AddedMatcher raw_tokens, normalized_tokens;
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> post_processor;

    // `at_start`: the text begins where the encoded text begins.
    void encode_normalized(std::string_view text, bool at_start, std::vector<std::uint32_t>& out) const {
        // The text starts as one piece carrying the flag, which a pre-tokenizer needs to tell the
        // first piece of the input from one that follows an added token.
        Pieces pieces{{std::string(text), at_start}};
        if (pre_tokenizer) pieces = pre_tokenizer->split(std::move(pieces));
        for (const Piece& p : pieces) model->tokenize(p.text, out);
    }
    void encode_raw(std::string_view text, bool at_start, std::vector<std::uint32_t>& out) const {
        std::string normalized = normalizer ? normalizer->normalize(std::string(text)) : std::string(text);
        // A part counts as the start only if it begins where the normalized string does and the
        // raw part was itself the start; after a leading added token the pointers differ. Without
        // normalized tokens the text passes through as one part.
        normalized_tokens.split(
            normalized,
            [&](std::string_view part) { encode_normalized(part, at_start && part.data() == normalized.data(), out); },
            [&](std::uint32_t id) { out.push_back(id); });
    }
};

namespace {

Loaded<std::unique_ptr<PostProcessor>> make_post(const Json& j) {
    if (j.is_null()) return nullptr;
    auto type = type_of(j, "post_processor");
    if (!type) return std::unexpected(type.error());
    if (*type == "TemplateProcessing") return make_template(j);
    if (*type == "RobertaProcessing") {
        auto cls = pair_id(j, "cls");
        auto sep = pair_id(j, "sep");
        if (!cls) return std::unexpected(cls.error());
        if (!sep) return std::unexpected(sep.error());
        auto t = std::make_unique<TemplateProcessing>();
        // The same shape as a template of cls, the sequence and sep, so it needs no class of its
        // own.
        t->items = {std::vector<std::uint32_t>{*cls}, std::nullopt, std::vector<std::uint32_t>{*sep}};
        return t;
    }
    if (*type == "ByteLevel") return nullptr;  // it only moves offsets
    if (*type == "Sequence") {
        auto list = field(j, "processors", "Sequence");
        if (!list) return std::unexpected(list.error());
        if (!(*list)->is_array())
            return std::unexpected(fmt::format(msg::kWrongType, "Sequence", "processors", msg::kAList));
        auto seq = std::make_unique<SequenceProcessing>();
        for (const Json& step : **list) {
            auto p = make_post(step);
            if (!p) return std::unexpected(p.error());
            // Steps that do nothing come back null and are left out, so add_special can call every
            // step without a test.
            if (*p) seq->steps.push_back(std::move(*p));
        }
        return seq;
    }
    return std::unexpected(fmt::format(msg::kUnknownType, "post_processor", quote_cut(*type)));
}

Loaded<std::vector<AddedToken>> added_tokens(const Json& doc) {
    std::vector<AddedToken> out;
    auto it = doc.find("added_tokens");
    // A missing list and a null one both mean no added tokens.
    if (it == doc.end() || it->is_null()) return out;
    if (!it->is_array()) return std::unexpected(fmt::format(msg::kWrongType, "tokenizer.json", "added_tokens", msg::kAList));
    for (const Json& t : *it) {
        if (!t.is_object()) return std::unexpected(fmt::format(msg::kNotObject, "added token"));
        AddedToken a;
        auto content = string_field(t, "content", "added token");
        if (!content) return std::unexpected(content.error());
        a.content = std::move(*content);
        auto id = field(t, "id", "added token");
        if (!id) return std::unexpected(id.error());
        auto v = id_value(**id, "added token");
        if (!v) return std::unexpected(v.error());
        a.id = *v;
        auto special = bool_field(t, "special", "added token", false);
        if (!special) return std::unexpected(special.error());
        // "special" is read before this loop because it sets the default of "normalized": a
        // special token that leaves it out is matched in the raw text, any other in the normalized
        // text.
        for (auto [key, target, fallback] : {std::tuple{"lstrip", &a.lstrip, false}, std::tuple{"rstrip", &a.rstrip, false},
                                             std::tuple{"single_word", &a.single_word, false},
                                             std::tuple{"normalized", &a.normalized, !*special}}) {
            auto b = bool_field(t, key, "added token", fallback);
            if (!b) return std::unexpected(b.error());
            *target = *b;
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

// Stages are checked in a fixed order, added tokens, normalizer, pre-tokenizer, model,
// post-processor, and the first failure is the one reported.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(fmt::format(msg::kParse, doc.error().text()));
    if (!doc->is_object()) return std::unexpected(fmt::format(msg::kNotObject, "tokenizer.json"));
    auto p = std::make_shared<Pipeline>();
    // Makes an absent key look like an explicit null. The static value gives the returned
    // reference something that outlives the call.
    auto stage = [&](std::string_view key) -> const Json& {
        static const Json null_value;
        auto it = doc->find(key);
        return it == doc->end() ? null_value : *it;
    };

    auto added = added_tokens(*doc);
    if (!added) return std::unexpected(added.error());
    auto normalizer = make_normalizer(stage("normalizer"));
    if (!normalizer) return std::unexpected(normalizer.error());
    auto pre = make_pre_tokenizer(stage("pre_tokenizer"));
    if (!pre) return std::unexpected(pre.error());
    if (stage("model").is_null()) return std::unexpected(std::string(msg::kNoModel));
    auto model = make_model(stage("model"));
    if (!model) return std::unexpected(model.error());
    auto post = make_post(stage("post_processor"));
    if (!post) return std::unexpected(post.error());

    p->added = std::move(*added);
    // The matchers hold copies; added keeps the full list in file order for token_to_id.
    for (const AddedToken& t : p->added) (t.normalized ? p->normalized_tokens : p->raw_tokens).add(t);
    p->raw_tokens.finish();
    p->normalized_tokens.finish();
    p->normalizer = std::move(*normalizer);
    p->pre_tokenizer = std::move(*pre);
    p->model = std::move(*model);
    p->post_processor = std::move(*post);
    return Tokenizer(std::move(p));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
    // 256 MiB, or 268,435,456 bytes.
    constexpr std::size_t kMaxBytes = 256u << 20;  // the largest real files are a few MB
    auto text = read_file(path, kMaxBytes);
    if (!text) return std::unexpected(fmt::format(msg::kRead, path.string(), text.error().message()));
    return from_json(*text);
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
    // Declared outside the if because text, and every part cut from it, may point into this string
    // until the split is done.
    std::string valid;
    if (!utf8::valid(text)) {
        valid = utf8::lossy(text);
        text = valid;
    }
    std::vector<std::uint32_t> ids;
    const Pipeline& p = *pipeline_;
    // Comparing pointers tells whether a part opens the text: after a leading added token the
    // first part starts further on, so it does not count as the start.
    p.raw_tokens.split(
        text, [&](std::string_view part) { p.encode_raw(part, part.data() == text.data(), ids); },
        [&](std::uint32_t id) { ids.push_back(id); });
    // Runs for empty text too, which then yields just the added ids.
    if (add_special_tokens && p.post_processor) ids = p.post_processor->add_special(std::move(ids));
    return ids;
}

// Added tokens are searched first, so their id wins if the model's vocabulary holds the same text.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    for (const AddedToken& t : pipeline_->added)
        if (t.content == token) return t.id;
    return pipeline_->model->token_to_id(token);
}

}  // namespace vx::tokenizer
