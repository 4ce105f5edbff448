// Text tokenizers read from a tokenizer.json file: added tokens split out
// first, then normalizer, pre-tokenizer, model (BPE or Unigram) and
// post-processor, each of the kinds the engines' tokenizer files use. Loading
// refuses a component kind it does not know, naming it; encoding cannot fail.
// Truncation, padding and decoding are left to the callers. A loaded
// tokenizer is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::tokenizer {

struct Pipeline;

class Tokenizer {
public:
    // The failure text names the file's problem; callers wrap it with their own context.
    static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
    static std::expected<Tokenizer, std::string> from_json(std::string_view text);

    // The ids of `text` (invalid UTF-8 is read as U+FFFD). With
    // `add_special_tokens` the post-processor adds its tokens (CLIP's start
    // and end, T5's "</s>"); added tokens in the text are kept whole either way.
    std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const;

    // The id of a vocabulary entry or added token.
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;

private:
    explicit Tokenizer(std::shared_ptr<const Pipeline> p) : pipeline_(std::move(p)) {}
    std::shared_ptr<const Pipeline> pipeline_;
};

}  // namespace vx::tokenizer
