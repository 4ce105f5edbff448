// The speech chain, in named steps that whole synthesis, the stream and the
// CosyVoice3 worker all run: the reference's conditioning, the text cut into
// pieces behind the instruction (script), one piece's speech tokens
// (generate), and a voice that turns a piece's tokens into samples chunk by
// chunk (prompt tokens and piece through the flow encoder once, then each
// chunk of frames solved with the prompt's frames in front of it, the
// prompt's frames trimmed, the vocoder). speak runs the chain over every
// piece and hands each chunk's samples on as soon as they are made; it writes
// no file.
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
// The most mel frames the stream solves and vocodes at once (0.8 s); whole
// synthesis solves a piece in one chunk.
inline constexpr size_t kChunkFrames = 40;
inline constexpr size_t kWholePiece = SIZE_MAX;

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

// A chunk as made: the speech tokens of its piece, whether it is the
// piece's first, its frames on the utterance's axis (the prompt's, then each
// piece's in turn) and its samples.
struct SpokenChunk {
    size_t tokens = 0;
    bool opens_piece = false;
    size_t from = 0, to = 0;
    std::vector<float> samples;
};
using ChunkSink = std::function<Made<void>(SpokenChunk)>;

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
    // mu of the prompt and the piece once, then the piece's frames in chunks
    // of at most `chunk_frames`, each solved with the prompt's frames in front
    // of it (their mu, the prompt's mel as cond there and zeros after, the
    // noise drawn for that chunk), trimmed of them and vocoded, and handed to
    // `take` in order; from and to count on the piece's frames from the
    // prompt's start. A piece of at most `chunk_frames` frames is one solve
    // of the prompt and the whole piece, as whole synthesis makes it. A failure
    // of `take` ends the piece with it.
    Made<void> chunks(std::span<const uint32_t> speech, size_t chunk_frames, const ChunkSink& take,
                      std::stop_token stop = {});
    // The piece's samples in one chunk.
    Made<std::vector<float>> samples(std::span<const uint32_t> speech, std::stop_token stop = {});

private:
    struct State;
    explicit Voice(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The stream's joins: the last o = min(n / 2, 480) samples of each chunk of n
// are held back and faded into the next chunk's first o, the held sample
// weighted 1 - t/o and the new one t/o at position t; where nothing is held
// the new samples go as they are.
class CrossFade {
public:
    // What of the chunk `cur` goes out now: its first n - o samples, joined.
    std::vector<float> join(std::span<const float> cur);
    // The samples held back, which go out unmixed after the last chunk.
    const std::vector<float>& held() const { return tail_; }

private:
    std::vector<float> tail_;
};

// Generates the pieces' speech tokens in order and hands each piece's to
// `take`, an empty one too; a failure of `take` ends the loop with it. The
// number of speech tokens of all pieces.
using PieceSink = std::function<Made<void>(std::vector<uint32_t>)>;
Made<size_t> generate_pieces(const CosyVoiceModels& m, int threads, const Script& script,
                             const std::filesystem::path& debug_dir, const PieceSink& take, std::stop_token stop = {});

// Generates and voices the pieces in order, in chunks of at most
// `chunk_frames`, and hands each chunk to `take` when it is made (a piece
// without speech tokens is skipped); a failure of `take` ends the chain with
// it. Fails "LLM 未生成任何 speech tokens" when no piece gave any; else the
// number of speech tokens.
Made<size_t> speak(const CosyVoiceModels& m, int threads, const Script& script, Voice& voice,
                   const std::filesystem::path& debug_dir, size_t chunk_frames, const ChunkSink& take,
                   std::stop_token stop = {});

}  // namespace vx::plugins::cosyvoice
