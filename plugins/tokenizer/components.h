// The tokenizer's internal pieces: the component interfaces each stage of a
// tokenizer.json implements, the Oniguruma pattern, the checked readers of the
// file's fields, and the factories that build each stage from its JSON.
#pragma once

#include "vx/json.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct re_pattern_buffer OnigRegexType;

namespace vx::tokenizer {

template <class T>
using Loaded = std::expected<T, std::string>;

// UTF-8 helpers over valid text.
std::size_t char_length(unsigned char lead);
// The code point starting at s[i].
char32_t code_point_at(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t c);

// A piece of the file quoted in a failure text: whole up to 300 bytes, else
// its first 300 (at a character boundary) and how long it was.
std::string quote_cut(std::string_view text);

// An Oniguruma pattern (UTF-8, Ruby syntax: \p{L}, look-ahead, (?i:...)).
class Pattern {
public:
    static Loaded<Pattern> regex(std::string_view source, std::string_view owner);
    static Pattern literal(std::string_view text);
    // Byte ranges of the non-empty, non-overlapping matches, left to right.
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

private:
    std::shared_ptr<OnigRegexType> regex_;
    std::string literal_;
};
// A tokenizer.json pattern field: {"Regex": "..."} or {"String": "..."}.
Loaded<Pattern> pattern_field(const Json& obj, std::string_view owner);

// Checked field readers; `owner` names the component in failure texts.
Loaded<const Json*> field(const Json& obj, std::string_view key, std::string_view owner);
Loaded<std::string> string_field(const Json& obj, std::string_view key, std::string_view owner,
                                 std::optional<std::string> fallback = std::nullopt);
Loaded<bool> bool_field(const Json& obj, std::string_view key, std::string_view owner, bool fallback);
Loaded<std::uint32_t> id_value(const Json& v, std::string_view owner);
Loaded<std::string> type_of(const Json& obj, std::string_view stage);

// Text on its way to the model; `at_start` when it begins where the encoded
// text begins (Metaspace's "first" scheme prefixes only that piece).
struct Piece {
    std::string text;
    bool at_start = false;
};
using Pieces = std::vector<Piece>;

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual std::string normalize(std::string text) const = 0;
};

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Splits every piece further (pieces may also grow: prefixes, byte symbols).
    virtual Pieces split(Pieces pieces) const = 0;
};

class Model {
public:
    virtual ~Model() = default;
    virtual void tokenize(std::string_view piece, std::vector<std::uint32_t>& out) const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

// A null JSON value gives a null stage (nothing done). The post-processors
// live with the pipeline in tokenizer.cpp.
Loaded<std::unique_ptr<Normalizer>> make_normalizer(const Json& j);
Loaded<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& j);
Loaded<std::unique_ptr<Model>> make_model(const Json& j);

}  // namespace vx::tokenizer
