// The speech chain, in named steps that whole synthesis, the stream and the
// CosyVoice3 worker all run: the reference's conditioning, the text cut into
// pieces behind the instruction (script), one piece's speech tokens
// (generate), and a voice that turns a piece's tokens into samples (prompt
// tokens and piece through the flow, its mel, the prompt's frames trimmed,
// the vocoder). speak runs the chain over every piece and hands each piece's
// samples on as soon as they are made; it writes no file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "vx/kernel/error.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/cosyvoice/infer.h"

namespace vx::plugins::cosyvoice {

template <class T>
using Made = std::expected<T, kernel::KernelError>;

// Spoken before every text, and the most text ids generation takes at once.
inline constexpr std::string_view kInstruction = "请用中文自然地朗读以下文本：";
inline constexpr size_t kPieceTokens = 50;

// Zero-shot conditioning: the k prompt tokens kept, their 2k mel frames
// (time-major) and the speaker embedding; without a reference no prompt and a
// zero embedding.
struct Reference {
    std::vector<uint32_t> tokens;
    std::vector<float> mel;
    std::vector<float> speaker = std::vector<float>(kSpeakerWidth, 0.0f);
    size_t mel_frames = 0;  // of the recording's whole prompt mel
    size_t all_tokens = 0;  // of the recording
};
// The recording's tokens, mel and embedding, the prompt cut to as many
// tokens as it has pairs of mel frames.
Made<Reference> reference(const CosyVoiceModels& m, const std::filesystem::path& path, std::stop_token stop = {});

// The text's ids, special tokens added ("tokenizer not loaded" without one).
Made<std::vector<uint32_t>> encode(const CosyVoiceModels& m, std::string_view text);

// What generation reads: the instruction's ids and the text's ids in pieces
// of at most kPieceTokens (whole when short enough, else cut at sentence
// ends, a longer sentence at commas and a longer clause every kPieceTokens
// ids; neighbouring parts that fit together share a piece).
struct Script {
    std::vector<uint32_t> instruct;
    std::vector<std::vector<uint32_t>> pieces;
};
Made<Script> script(const CosyVoiceModels& m, std::string_view text, std::vector<uint32_t> ids);

// One piece's speech tokens, on a fresh cache of the language model; the
// generation record goes to the debug file of `debug_dir` unless it is empty.
Made<std::vector<uint32_t>> generate(const CosyVoiceModels& m, int threads, std::span<const uint32_t> piece,
                                     std::span<const uint32_t> instruct, const std::filesystem::path& debug_dir,
                                     std::stop_token stop = {});

// The flow stage and the vocoder of one voice, from a piece's speech tokens to
// its samples at 24 kHz.
class Voice {
public:
    // A zero-shot voice on the ONNX flow encoder and estimator, conditioned
    // by the prompt's tokens, mel and speaker embedding.
    static Voice zero_shot(CosyVoiceModels m, Reference prompt, NoiseSource noise);
    // A trained voice on the flow model with the estimator it holds; the
    // speaker embedding is projected once here.
    static Made<Voice> trained(CosyVoiceModels m, std::span<const float> speaker, int threads, NoiseSource noise,
                               std::stop_token stop = {});

    Voice(Voice&&) noexcept;
    Voice& operator=(Voice&&) noexcept;
    ~Voice();

    bool is_trained() const;
    Made<std::vector<float>> samples(std::span<const uint32_t> speech, std::stop_token stop = {});

private:
    struct State;
    explicit Voice(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A piece as made: how many speech tokens it had and its samples.
struct SpokenPiece {
    size_t tokens = 0;
    std::vector<float> samples;
};
using PieceSink = std::function<Made<void>(SpokenPiece)>;

// Generates and voices the pieces in order and hands each to `take` when it
// is made (a piece without speech tokens is skipped); a failure of `take`
// ends the chain with it. Fails "LLM 未生成任何 speech tokens" when no piece
// gave any; else the number of speech tokens.
Made<size_t> speak(const CosyVoiceModels& m, int threads, const Script& script, Voice& voice,
                   const std::filesystem::path& debug_dir, const PieceSink& take, std::stop_token stop = {});

}  // namespace vx::plugins::cosyvoice
