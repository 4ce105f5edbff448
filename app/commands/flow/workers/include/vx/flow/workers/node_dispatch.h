// Node dispatch: the one road from the run session to a node's operation.
// Loaders and preview are answered here; every other built-in node type goes
// by its capability to a family operation, which the family libraries above
// this one register by name (register_node_families, app/commands/nodes);
// node types of plugins run a job in their plugin's worker session.
#pragma once

#include "vx/flow/workers/run_context.h"
#include "vx/record.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx::app::flow {

// The names family operations are registered under: one per row of the
// capability table, the two card operations and the training router, and
// the six operations behind the router.
namespace op {
inline constexpr std::string_view kFluxOperator = "flux_operator_op";
inline constexpr std::string_view kQwenEdit = "qwen_edit_op";
inline constexpr std::string_view kSheet = "sheet_op";
inline constexpr std::string_view kMask = "mask_op";
inline constexpr std::string_view kTextVideo = "text_op.video";
inline constexpr std::string_view kTextImage = "text_op.image";
inline constexpr std::string_view kTextImageEdit = "text_op.image_edit";
inline constexpr std::string_view kStoryboard = "storyboard_op";
inline constexpr std::string_view kTranscribe = "transcribe_op";
inline constexpr std::string_view kAsr = "asr_op";
inline constexpr std::string_view kLtx2Video = "ltx2_video_op";
inline constexpr std::string_view kH3Video = "video_op";
inline constexpr std::string_view kLtxOperator = "ltx_operator_op";
inline constexpr std::string_view kTts = "tts_op";
inline constexpr std::string_view kSpeechStep = "speech_step_op";
inline constexpr std::string_view kLipsync = "lipsync_op";
inline constexpr std::string_view kLipStep = "lip_step_op";
inline constexpr std::string_view kFaceDrive = "face_drive_op";
inline constexpr std::string_view kPortraitStep = "portrait_step_op";
inline constexpr std::string_view kTrain = "train_op";
inline constexpr std::string_view kLoraTrain = "lora_train_op";
inline constexpr std::string_view kVoiceTrain = "voice_train_op";
inline constexpr std::string_view kVoiceLibrarySave = "voice_library_save_op";
inline constexpr std::string_view kDatasetVoice = "dataset_voice_op";
inline constexpr std::string_view kDatasetFrames = "dataset_frames_op";
inline constexpr std::string_view kIndexttsTrain = "indextts_train_op";
}  // namespace op

// One row of the capability table: a node's capability, whatever built-in
// worker carries it, and the operation that runs it.
struct CapabilityRow {
    std::string_view capability;
    std::string_view operation;
};
std::span<const CapabilityRow> capability_table();
// The operation of a capability; none when the table has no such row.
std::optional<std::string_view> operation_for_capability(std::string_view capability);

// The workers of the product: "h3", "core", "flux", "sd15", "ltx2", "qwen",
// "mask", "prompt", "indextts", "musetalk", "transcribe", "cosyvoice3",
// "latentsync", "liveportrait". Any other worker is a plugin's (or, through
// the image model family, FLUX or SD1.5).
bool is_builtin_worker(std::string_view worker);

// The built-in worker whose program a node of `type` with these parameters
// starts, as dispatch routes it (the voice dataset card's is the
// transcription worker): none for the loaders and the preview, the
// operations that run in this process (sheets, masks, a trained voice, the
// voice library, frame datasets), the trainers, plugin node types and a type
// a test hook stands in for.
std::optional<std::string> node_worker(const records::NodeType& type, const vx::OrderedMap<vx::Json>& params);
// The worker of a plugin node type that runs in its plugin's worker session
// (the plugin's name, the worker table's key of its runtime command); none
// for built-in types, one routed to an image model family and a type a test
// hook stands in for.
std::optional<std::string> node_plugin_worker(const records::NodeType& type, const vx::OrderedMap<vx::Json>& params);
// The place the worker of a plugin node (one node_plugin_worker names)
// writes its job at, as the node gives it: its "out" text, a relative one
// below the data home. None when it gives no text (an absent "out" is a fresh
// artifact of the run) and for other types.
std::optional<std::string> plugin_written_place(const records::NodeType& type, const vx::Json& inputs);

// A trainer program a training card starts, and where it lies under the
// data home: "train_lora" (LoRA), "flow_train" (voice), "indextts-train"
// (IndexTTS fine-tuning, at a built-in worker's place).
struct TrainerProgram {
    std::string name;
    std::filesystem::path program;
};
std::optional<TrainerProgram> node_trainer(const records::NodeType& type, const std::filesystem::path& data_home);

// Registers (or replaces) a family operation under its name, process-wide.
void register_node_operation(std::string name, NodeOperation operation);
void unregister_node_operation(std::string_view name);
bool node_operation_registered(std::string_view name);

// Runs the operation registered under `name`; a name nobody registered (an
// operation still to come) answers "{type.key} is not available in this build
// yet". Family operations use it to reach each other (the training router).
exec::NodeOutcome call_node_operation(std::string_view name, RunContext& run, const records::NodeType& type,
                                      const vx::Json& args, const exec::NodeContext& ctx);

// Test hook: an operation for one node-type key, looked at before any other
// routing (so a run-session test can stand in for the real loaders).
void override_node_type(std::string key, NodeOperation operation);
void clear_node_type_override(std::string_view key);

// The node runner's work: runs the operation of `type` with the node's
// argument object and returns its output map or the failure text. An
// operation that throws fails with the exception's text.
exec::NodeOutcome make_node_dispatch(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                     const exec::NodeContext& ctx);

// Whether dispatch answers `type` at once, without a worker: the loaders
// and the preview, unless a test hook stands in for them.
bool node_runs_inline(const records::NodeType& type);

// The plugin-node operation: the argument object as the job, "cmd" the
// capability, "out" a fresh ".bin" artifact unless the node gives one, run on
// the plugin's worker session; the reply's "output" becomes the output map.
exec::NodeOutcome plugin_node_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                 const exec::NodeContext& ctx);

}  // namespace vx::app::flow
