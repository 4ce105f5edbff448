// The speech chain of vx/plugins/cosyvoice/chain.h: the reference's
// conditioning, the text's pieces, one piece's generation on a fresh cache,
// the zero-shot voice on the ONNX flow stages and the trained voice on the
// flow model, each solving a piece chunk by chunk behind the prompt's
// frames, and the loop over the pieces.
#include "vx/plugins/cosyvoice/chain.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <set>

#include "failures.h"
#include "vx/log.h"
#include "vx/plugins/cosyvoice/audio.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/math.h"
#include "vx/plugins/cosyvoice/util.h"
#include "vx/plugins/cosyvoice/weights.h"
#include "vx/tensor/threads.h"
#include "vx/tokenizer/tokenizer.h"

namespace vx::plugins::cosyvoice {

namespace fs = std::filesystem;
using kernel::KernelError;

namespace {

constexpr std::string_view kTarget = "vexlume::plugins::cosyvoice::tts";

// The unexpected value converts to a Made of any result type, so one helper serves all functions
// here.
std::unexpected<KernelError> failed(std::string text) { return std::unexpected(inference_error(std::move(text))); }
std::unexpected<KernelError> failed(std::string_view text) { return failed(std::string(text)); }

// A table that is not loaded becomes an empty span, so callers that need it must test the cell
// first, as generate does. The span views the models' storage and is valid only while that lives.
std::span<const float> cell(const CosyVoiceModels::Cell& c) { return c ? c->values : std::span<const float>{}; }

// The text cut after each of `marks`, the marks kept with their piece.
std::vector<std::string> split_after(std::string_view text, std::initializer_list<std::string_view> marks) {
    // Joined again, the pieces give the input text unchanged. "Hi. Yes" becomes "Hi." and " Yes",
    // and in "Hi?!" the "!" is a piece of its own.
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t i = 0; i < text.size();) {
        size_t mark = 0;
        // Compares bytes at each position. That works for the multi-byte marks as well, because in
        // UTF-8 the encoding of one character does not begin inside another.
        for (std::string_view m : marks)
            if (text.substr(i).starts_with(m)) mark = m.size();
        if (mark == 0) {
            ++i;
            continue;
        }
        i += mark;
        out.emplace_back(text.substr(from, i - from));
        from = i;
    }
    // Text after the last mark has no mark to close it and is added here.
    if (from < text.size()) out.emplace_back(text.substr(from));
    return out;
}

// Splits text into token lists of at most kPieceTokens, preferring sentence ends, then clause
// ends, then a plain cut. `whole` must be the encoding of `text`: when it is short enough it is
// returned as the only piece, even if empty, and the text is not looked at.
std::vector<std::vector<uint32_t>> text_pieces(const tokenizer::Tokenizer& tok, std::string_view text,
                                               std::vector<uint32_t> whole) {
    if (whole.size() <= kPieceTokens) return {std::move(whole)};
    std::vector<std::vector<uint32_t>> out;
    std::string group;
    // The group is encoded again as one string, because tokens may span the joint between two
    // parts and the lists encoded apart need not add up to it.
    auto flush = [&] {
        if (group.empty()) return;
        auto ids = tok.encode(group, true);
        if (!ids.empty()) out.push_back(std::move(ids));
        group.clear();
    };
    // Measures the joined text and closes the group first if the part would overfill it. The part
    // then starts a new group, which holds the limit only because both callers pass parts that fit
    // alone.
    auto add = [&](const std::string& part) {
        if (tok.encode(group + part, true).size() > kPieceTokens) flush();
        group += part;
    };
    for (const std::string& sentence : split_after(text, {"。", "！", "？", "!", "?", ".", ";", "；", "\n", "\r"})) {
        if (tok.encode(sentence, true).size() <= kPieceTokens) {
            add(sentence);
            continue;
        }
        // A sentence too long for one piece is grouped clause by clause. Its first clauses may
        // still join the sentence before it.
        for (const std::string& clause : split_after(sentence, {"，", ",", "、"})) {
            auto ids = tok.encode(clause, true);
            if (ids.size() <= kPieceTokens) {
                add(clause);
                continue;
            }
            // The waiting group comes earlier in the text, so it goes out before the cut clause to
            // keep the order.
            flush();
            // The last resort cuts by token count alone: a clause of two and a half times the
            // limit gives two full pieces and a half one.
            for (size_t at = 0; at < ids.size(); at += kPieceTokens)
                out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                 ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kPieceTokens)));
        }
        // Closes the rest of the long sentence, so the next sentence starts a piece of its own.
        flush();
    }
    flush();
    return out;
}

Made<std::unique_ptr<tensor::Runner>> make_runner(int threads) {
    // Zero or a negative count selects the engine's own thread count.
    if (threads <= 0) threads = tensor::engine_threads();
    auto runner = tensor::Runner::create({.n_threads = threads});
    if (!runner) return failed(runner.error());
    return std::move(*runner);
}

// mu of the ONNX flow encoder, time-major.
Made<std::vector<float>> flow_encoder(const CosyVoiceModels& m, std::span<const int64_t> tokens, std::stop_token stop) {
    if (!m.flow_encoder_session) return failed(msg::kFlowEncoderNotLoaded);
    // The encoder takes the token count twice, as the sequence dimension and as a length value, so
    // both come from one number.
    const int64_t n[] = {static_cast<int64_t>(tokens.size())};
    const OnnxInput in[] = {{"speech_tokens", tokens, {1, n[0]}}, {"token_lens", std::span<const int64_t>(n), {1}}};
    auto out = run_onnx(*m.flow_encoder_session, in, 1, std::move(stop));
    if (!out)
        return std::unexpected(
            onnx_error<msg::kFlowEncRun, msg::kFlowEncExtract, msg::kFlowEncTokens, msg::kFlowEncLens>(out.error()));
    return std::move(out->front().values);
}

struct TokenStats {
    uint32_t low = 0, high = 0;
    size_t unique = 0;
};
TokenStats stats(std::span<const uint32_t> tokens) {
    const std::set<uint32_t> distinct(tokens.begin(), tokens.end());
    // Without tokens the result is all zeros, because begin and rbegin of an empty set must not be
    // read.
    if (distinct.empty()) return {};
    return {*distinct.begin(), *distinct.rbegin(), distinct.size()};
}

}  // namespace

// Gathers tokens, mel and speaker embedding from one recording and cuts tokens and mel to the same
// stretch of time. The first step that fails ends it.
Made<Reference> reference(const CosyVoiceModels& m, const fs::path& path, std::stop_token stop) {
    Reference r;
    auto tokens = extract_speech_tokens(m, path, stop);
    if (!tokens) return std::unexpected(tokens.error());
    auto mel = extract_prompt_mel(m, path, stop);
    if (!mel) return std::unexpected(mel.error());
    auto speaker = extract_speaker_embedding(m, path, stop);
    if (!speaker) return std::unexpected(speaker.error());
    // One speech token covers two mel frames. With 301 mel frames and 148 tokens, k is min(150,
    // 148) = 148, so 148 tokens and 296 frames stay.
    const size_t k = std::min(mel->size() / (2 * kMelBins), tokens->size());
    // The full counts are noted before the cut below shortens both.
    r.mel_frames = mel->size() / kMelBins;
    r.all_tokens = tokens->size();
    tokens->resize(k);
    // Voice::chunks takes 2 * k as the prompt's length in frames, so the mel must end exactly
    // where the tokens do.
    mel->resize(2 * k * kMelBins);
    r.tokens = std::move(*tokens);
    r.mel = std::move(*mel);
    r.speaker = std::move(*speaker);
    return r;
}

Made<std::vector<uint32_t>> encode(const CosyVoiceModels& m, std::string_view text) {
    if (!m.tokenizer) return failed(msg::kTokenizerNotLoaded);
    return m.tokenizer->encode(text, true);
}

// `ids` must be the encoding of `text`, as encode returns it, since its length decides whether the
// text is split at all. The instruction is encoded once and shared by all pieces.
Made<Script> script(const CosyVoiceModels& m, std::string_view text, std::vector<uint32_t> ids) {
    if (!m.tokenizer) return failed(msg::kTokenizerNotLoaded);
    return Script{m.tokenizer->encode(kInstruction, true), text_pieces(*m.tokenizer, text, std::move(ids))};
}

// Generates the speech tokens of one piece. The runner and the step function are made anew at each
// call, so no state of one piece reaches the next.
Made<std::vector<uint32_t>> generate(const CosyVoiceModels& m, int threads, std::span<const uint32_t> piece,
                                     std::span<const uint32_t> instruct, const fs::path& debug_dir,
                                     std::stop_token stop) {
    if (!m.qwen2_model) return failed(msg::kLanguageModelNotLoaded);
    // Checked here because cell() would hand a missing table on as an empty span without an error.
    if (!m.text_embed || !m.llm_embed || !m.speech_embed || !m.llm_decoder_w || !m.llm_decoder_b)
        return failed(msg::kGenTablesNotLoaded);
    auto runner = make_runner(threads);
    if (!runner) return std::unexpected(runner.error());
    // The step works on the local runner, so it must not outlive this call.
    auto step = qwen2_logits(*m.qwen2_model, **runner, cell(m.llm_decoder_w), cell(m.llm_decoder_b), stop);
    return generate_speech_tokens(step, {cell(m.text_embed), cell(m.llm_embed), cell(m.speech_embed)}, piece,
                                  instruct, debug_dir, stop);
}

// What both kinds of voice need, kept in one struct. A runner marks the trained voice, which
// leaves `prompt` empty; the zero-shot voice has no runner and leaves `spks` empty.
struct Voice::State {
    CosyVoiceModels m;
    NoiseSource noise;
    Reference prompt;                        // zero-shot
    std::unique_ptr<tensor::Runner> runner;  // trained: the flow model's
    HostTensor spks;                         // trained: the projected embedding

    Made<std::vector<float>> zero_shot_mu(std::span<const uint32_t> speech, std::stop_token stop);
    Made<std::vector<float>> zero_shot_mel(std::span<const float> mu, size_t prompt_frames, size_t from, size_t len,
                                           std::stop_token stop);
    Made<HostTensor> trained_mu(std::span<const uint32_t> speech, std::stop_token stop);
    Made<std::vector<float>> trained_mel(const HostTensor& mu, size_t from, size_t len, size_t tokens,
                                         std::stop_token stop);
};

Voice::Voice(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined below State because unique_ptr needs the complete type
// to delete it.
Voice::Voice(Voice&&) noexcept = default;
Voice& Voice::operator=(Voice&&) noexcept = default;
Voice::~Voice() = default;

// Checks nothing itself: a missing flow encoder, for instance, is reported only when chunks runs.
Voice Voice::zero_shot(CosyVoiceModels m, Reference prompt, NoiseSource noise) {
    return Voice(std::make_unique<State>(State{std::move(m), std::move(noise), std::move(prompt), nullptr, {}}));
}

// Checks the model and the embedding's width, then projects the embedding once; each later chunk
// reuses the result. The prompt stays empty, so chunks puts no frames in front.
Made<Voice> Voice::trained(CosyVoiceModels m, std::span<const float> speaker, int threads, NoiseSource noise,
                           std::stop_token stop) {
    if (!m.flow_model) return failed(msg::kFlowModelNotLoaded);
    // The projection below is given a fixed shape of one row of kSpeakerWidth values, so any other
    // length has to stop here.
    if (speaker.size() != kSpeakerWidth)
        return failed(fmt::format(msg::kSpkTensor, fmt::format(msg::kCfmShort, speaker.size(), kSpeakerWidth)));
    auto runner = make_runner(threads);
    if (!runner) return std::unexpected(runner.error());
    auto spks = project_speaker(*m.flow_model, **runner,
                                {{1, static_cast<int64_t>(kSpeakerWidth)}, {speaker.begin(), speaker.end()}}, stop);
    if (!spks) return failed(fmt::format(msg::kSpksFromEmb, spks.error()));
    return Voice(std::make_unique<State>(State{std::move(m), std::move(noise), {}, std::move(*runner), std::move(*spks)}));
}

bool Voice::is_trained() const { return state_->runner != nullptr; }

// mu of the prompt's tokens and the piece on the ONNX flow encoder,
// time-major.
Made<std::vector<float>> Voice::State::zero_shot_mu(std::span<const uint32_t> speech, std::stop_token stop) {
    // The prompt's tokens go first, so the front of mu belongs to the prompt and the piece follows
    // it. They are widened to the 64-bit ids the encoder takes.
    std::vector<int64_t> tokens(prompt.tokens.begin(), prompt.tokens.end());
    tokens.insert(tokens.end(), speech.begin(), speech.end());
    auto mu = flow_encoder(m, tokens, std::move(stop));
    if (!mu) return std::unexpected(mu.error());
    check_nan("flow_mu", *mu);
    VX_INFO(kTarget, msg::kFlowMu, mu->size() / kMelBins, prompt.tokens.size(), speech.size());
    return mu;
}

// Frames [from, from + len) of mu behind its first `prompt_frames` through the
// ONNX estimator, the prompt's mel conditioning the frames in front, which
// are then trimmed off. Without prompt frames in front (none, or mu no longer
// than the prompt) the prompt's mel conditions the chunk's first frames and
// nothing is trimmed.
Made<std::vector<float>> Voice::State::zero_shot_mel(std::span<const float> mu, size_t prompt_frames, size_t from,
                                                     size_t len, std::stop_token stop) {
    // mu is stored frame after frame here, so the prompt's part and the chunk can each be copied
    // as one block. Every chunk is solved with the prompt's frames in front of it.
    std::vector<float> rows(mu.begin(), mu.begin() + static_cast<std::ptrdiff_t>(prompt_frames * kMelBins));
    const auto chunk = mu.subspan(from * kMelBins, len * kMelBins);
    rows.insert(rows.end(), chunk.begin(), chunk.end());
    const size_t cond = prompt_frames > 0 ? prompt_frames : prompt.mel.size() / kMelBins;
    auto mel = flow_matching_onnx(m.flow_decoder_session, cell(m.spk_affine_w), cell(m.spk_affine_b), rows,
                                  prompt_frames + len, prompt.speaker, prompt.mel, cond, noise, std::move(stop));
    if (!mel) return std::unexpected(mel.error());
    check_nan("cfm_mel", *mel);
    const size_t t = mel->size() / kMelBins;
    // The solved mel still includes the prompt: with 296 prompt frames and a chunk of 100, 396
    // frames come back and the last 100 are kept. This mel is stored bin by bin, so the cut goes
    // through mel_frames and not through a plain subspan.
    if (prompt_frames > 0 && prompt_frames < t) {
        *mel = mel_frames(*mel, t, prompt_frames, t - prompt_frames);
        VX_INFO(kTarget, msg::kTrimmed, t, t - prompt_frames, prompt.tokens.size());
    }
    return mel;
}

// mu of the piece on the flow model's embedding and encoder, [1, 80, T].
Made<HostTensor> Voice::State::trained_mu(std::span<const uint32_t> speech, std::stop_token stop) {
    // The tokens are embedded and then encoded, both on the voice's own runner. No prompt is put
    // in front, so the frames belong to the piece alone.
    const FlowModel& model = *m.flow_model;
    auto rows = embed_flow_tokens(model, *runner, speech, stop);
    if (!rows) return failed(fmt::format(msg::kTokenEmbeds, rows.error()));
    auto mu = flow_encode(model, *runner, *rows, stop);
    if (!mu) return failed(fmt::format(msg::kComputeMu, mu.error()));
    // trained_mel cuts chunks out of these values by the reported frame count, so the shape and
    // the number of values must agree before they are used.
    if (mu->shape.size() != 3 || mu->shape[0] != 1 || mu->shape[1] != static_cast<int64_t>(kMelBins) ||
        mu->values.size() != kMelBins * static_cast<size_t>(mu->shape[2]))
        return failed(fmt::format(msg::kMuDim, fmt::format(msg::kShape, fmt::join(mu->shape, ", "))));
    return std::move(*mu);
}

// Frames [from, from + len) of mu through the flow model's guided solve.
Made<std::vector<float>> Voice::State::trained_mel(const HostTensor& mu, size_t from, size_t len, size_t tokens,
                                                   std::stop_token stop) {
    const HostTensor mu_c{{1, static_cast<int64_t>(kMelBins), static_cast<int64_t>(len)},
                          mel_frames(mu.values, static_cast<size_t>(mu.shape[2]), from, len)};
    // A trained voice has no reference mel, so the conditioning is zeros in the shape of the
    // chunk.
    const HostTensor cond{mu_c.shape, std::vector<float>(kMelBins * len, 0.0f)};
    auto mel = solve_flow_euler(*m.flow_model, *runner, mu_c, spks, cond, 10, noise, std::move(stop));
    if (!mel) return failed(fmt::format(msg::kSolveEuler, mel.error()));
    // The vocoder is given a frame count derived from this size, so a short or long result is
    // refused here.
    if (mel->values.size() != kMelBins * len)
        return failed(fmt::format(msg::kMelVec, fmt::format(msg::kCfmShort, mel->values.size(), kMelBins * len)));
    check_nan("trained_cfm_mel", mel->values);
    VX_INFO(kTarget, msg::kTrainedMel, len, tokens);
    return std::move(mel->values);
}

// Computes mu once for the whole piece, then solves and vocodes one stretch of frames at a time
// and hands each to `take` before starting the next. An error from any stage or from the sink ends
// the piece, and chunks already taken stay delivered.
Made<void> Voice::chunks(std::span<const uint32_t> speech, size_t chunk_frames, const ChunkSink& take,
                         std::stop_token stop) {
    State& s = *state_;
    std::vector<float> onnx_mu;
    HostTensor flow_mu;
    size_t frames = 0;
    // The two kinds keep mu in different layouts, so the frame count comes from the shape for the
    // trained voice and from the size for the zero-shot one.
    if (is_trained()) {
        auto mu = s.trained_mu(speech, stop);
        if (!mu) return std::unexpected(mu.error());
        flow_mu = std::move(*mu);
        frames = static_cast<size_t>(flow_mu.shape[2]);
    } else {
        auto mu = s.zero_shot_mu(speech, stop);
        if (!mu) return std::unexpected(mu.error());
        onnx_mu = std::move(*mu);
        frames = onnx_mu.size() / kMelBins;
    }
    // The prompt's frames go in front of every chunk; mu no longer than the
    // prompt is solved in one pass, untrimmed.
    const size_t k = s.prompt.tokens.size(), prompt_frames = 2 * k < frames ? 2 * k : 0;
    // With k = 148, 496 frames and chunk_frames = 80, the loop starts at 296 and takes 80, 80 and
    // 40 frames. With 296 frames or fewer it takes all in one go. A chunk size of 0 is raised to
    // 1, as the loop would otherwise not advance. A trained voice has k = 0 and is still chunked.
    const size_t most = prompt_frames == 0 && k > 0 ? frames : std::max<size_t>(chunk_frames, 1);
    for (size_t from = prompt_frames; from < frames;) {
        const size_t len = std::min(most, frames - from);
        auto mel = is_trained() ? s.trained_mel(flow_mu, from, len, speech.size(), stop)
                                : s.zero_shot_mel(onnx_mu, prompt_frames, from, len, stop);
        if (!mel) return std::unexpected(mel.error());
        // Each chunk is vocoded on its own, from a mel whose prompt frames are already trimmed
        // off.
        auto wave = hift_vocode(s.m.hift_session, *mel, mel->size() / kMelBins, stop);
        if (!wave) return std::unexpected(wave.error());
        VX_INFO(kTarget, msg::kWaveform, wave->size(), static_cast<double>(wave->size()) / kSampleRate);
        // The range counts from the start of mu, so a zero-shot piece with prompt frames in front
        // begins at prompt_frames and not at 0. speak shifts it.
        if (auto ok = take({speech.size(), from == prompt_frames, from, from + len, std::move(*wave)}); !ok)
            return ok;
        from += len;
    }
    return {};
}

// Collects a piece into one buffer, appending whatever chunks arrive in order. On an error the
// samples gathered so far are dropped.
Made<std::vector<float>> Voice::samples(std::span<const uint32_t> speech, std::stop_token stop) {
    std::vector<float> out;
    auto ok = chunks(speech, kWholePiece, [&](SpokenChunk c) -> Made<void> {
        out.insert(out.end(), c.samples.begin(), c.samples.end());
        return {};
    }, std::move(stop));
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// Blends the start of `cur` with the end kept from the call before and keeps back the end of `cur`
// for the next call. The result is therefore shorter than the input by the part kept back.
std::vector<float> CrossFade::join(std::span<const float> cur) {
    constexpr size_t kFadeSamples = 480;
    // The overlap is at most half of the input, so its faded start and its kept end do not meet:
    // 1000 samples give an overlap of 480 and 520 returned, 600 samples give 300 and 300.
    const size_t n = cur.size(), o = std::min(n / 2, kFadeSamples);
    std::vector<float> out(cur.begin(), cur.end() - static_cast<std::ptrdiff_t>(o));
    // On the first call the tail is empty and nothing is blended.
    for (size_t t = 0; t < std::min(o, tail_.size()); ++t) {
        // The weight moves from the old end to the new start. At t = 120 of 480 it is 0.25, which
        // gives 0.75 of the tail and 0.25 of `cur`; at t = 0 the sample is purely the tail's.
        const float w = static_cast<float>(t) / static_cast<float>(o);
        out[t] = (1.0f - w) * tail_[t] + w * cur[t];
    }
    // Done after the blend, which still reads the previous tail.
    tail_.assign(cur.end() - static_cast<std::ptrdiff_t>(o), cur.end());
    return out;
}

// Generates the pieces in order and passes each one's tokens on before the next is begun, so
// output can start early. A piece without tokens is passed on too. The result is the token total
// over all pieces.
Made<size_t> generate_pieces(const CosyVoiceModels& m, int threads, const Script& script, const fs::path& debug_dir,
                             const PieceSink& take, std::stop_token stop) {
    size_t generated = 0;
    for (const auto& piece : script.pieces) {
        auto speech = generate(m, threads, piece, script.instruct, debug_dir, stop);
        if (!speech) return std::unexpected(speech.error());
        generated += speech->size();
        if (auto ok = take(std::move(*speech)); !ok) return std::unexpected(ok.error());
    }
    return generated;
}

// Ties generation to the voice: each piece's tokens are voiced as soon as they exist, and the
// chunks reach `take` with positions that run on across pieces.
Made<size_t> speak(const CosyVoiceModels& m, int threads, const Script& script, Voice& voice,
                   const fs::path& debug_dir, size_t chunk_frames, const ChunkSink& take, std::stop_token stop) {
    // A piece's frames follow the last one's on the utterance's axis.
    std::optional<size_t> next;
    size_t shift = 0;
    auto placed = [&](SpokenChunk c) {
        // The shift is set once per piece, at its first chunk. If the first piece ends at 496 and
        // the second opens at 296, the shift is 200 and a chunk of 296 to 396 becomes 496 to 596.
        // The first piece keeps its own positions.
        if (c.opens_piece) shift = next ? *next - c.from : 0;
        c.from += shift;
        c.to += shift;
        // Noted before the chunk is moved into the sink.
        next = c.to;
        return take(std::move(c));
    };
    auto voiced = [&](std::vector<uint32_t> speech) -> Made<void> {
        if (voice.is_trained()) {
            VX_INFO(kTarget, msg::kTrainedSpeechTokens, speech.size());
        } else {
            const TokenStats st = stats(speech);
            VX_INFO(kTarget, msg::kSpeechTokens, speech.size(), st.low, st.high, st.unique);
        }
        // A piece that yields no tokens is skipped without an error, so one silent piece does not
        // stop the rest.
        if (speech.empty()) return {};
        return voice.chunks(speech, chunk_frames, placed, stop);
    };
    auto generated = generate_pieces(m, threads, script, debug_dir, voiced, stop);
    // Only an utterance with no tokens in any piece, or with no pieces, fails here. An error from
    // generation or voicing is returned as it is.
    if (generated && *generated == 0) return failed(msg::kNoSpeechTokens);
    return generated;
}

}  // namespace vx::plugins::cosyvoice
