// The speech and transcription nodes: the speech card (cloned voice on the
// CosyVoice3 or IndexTTS session, a trained IndexTTS voice on a session of
// its own weights, a trained CosyVoice3 voice on the in-process engine), the
// three speech steps of each model, and transcription with the one-shot
// transcribe worker (whole, or recognition and punctuation as two steps).
#pragma once

#include "vx/flow/workers/run_context.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace vx::app::flow::audio_ops {

// tts:tts.synthesize (and the older speech keys) -> {"audio": path}.
exec::NodeOutcome tts_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                         const exec::NodeContext& ctx);
// The worker road of the speech card: the prepared job in, {"audio"} out.
// Without a model folder the node type's worker picks one.
exec::NodeOutcome tts_worker_job(vx::Json job, const std::optional<std::filesystem::path>& model_dir,
                                 RunContext& run, const records::NodeType& type, const exec::NodeContext& ctx);
// The "onnx_25" folder of a trained IndexTTS voice and its reference
// recording: the "reference.*" entries (any case) with an audio extension
// first, then the others, each group in byte order of the names.
std::expected<std::pair<std::filesystem::path, std::string>, std::string> find_indextts_reference(
    const std::filesystem::path& voice_dir);

// cv.* and it.* steps: ref_feat -> {"ref"}, token_gen -> {"tokens"} or
// {"codes"}, vocode -> {"audio"}.
exec::NodeOutcome speech_step_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                 const exec::NodeContext& ctx);

// transcribe:audio.transcribe -> {"text", "json"}.
exec::NodeOutcome transcribe_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                const exec::NodeContext& ctx);
// transcribe:asr.transcribe and asr.punctuate -> {"text", "transcript"}.
exec::NodeOutcome asr_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                         const exec::NodeContext& ctx);

// The most a transcribe worker may print on stdout before it is ended.
inline constexpr std::size_t kTranscribeStdoutCap = 16u << 20;

// Registers the four operations with node dispatch.
void register_audio_operations();

}  // namespace vx::app::flow::audio_ops
