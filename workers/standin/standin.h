// The stand-in worker program's framework: the role taken from argv[0], the
// control file that tells a role how to misbehave, the record file of what
// it received, the session loop over JSON lines, and the media helpers
// (ffmpeg/ffprobe). Each role's requests live in roles.cpp.
#pragma once

#include "vx/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::standin {

struct Context {
    std::string role;                // base name of argv[0]
    std::vector<std::string> args;   // argv[1..]
    std::filesystem::path dir;       // $VEXLUME_STANDIN_DIR, else <$VEXLUME_HOME or cwd>/.standin
    std::optional<vx::Json> init;    // the init line of a session, once received
};

// control.json's entry for this role and a cmd (or mode) name, falling back
// to the role's "*" entry; an empty object when there is none. Read anew on
// every call, so a test may change it between jobs.
vx::Json control_entry(const Context& ctx, std::string_view cmd);

// Appends one JSON line to record/<role>.jsonl.
void record(const Context& ctx, const vx::Json& event);
void record_start(const Context& ctx);
[[noreturn]] void exit_recorded(const Context& ctx, int code);
// Dies by `sig` with its default action, even where a handler was installed
// (a sanitizer's SEGV handler reports and exits with a code instead).
[[noreturn]] void die_by_signal(int sig);

// The common part of every request: the entry's stderr lines, its "before"
// stdout lines, its delay and its "until" (a file path the request waits
// for, which a test creates to let it go on), then its failure mode. Returns
// false when the request must not be answered normally (the failure already
// answered it); exit and hang do not return. ignore_shutdown is set by that
// mode.
bool act_out(const Context& ctx, const vx::Json& entry, bool& ignore_shutdown);

// Waits until `file` exists, or ten minutes (longer than any test waits, so
// a forgotten file never keeps a stand-in alive for good).
void wait_for_file(const std::filesystem::path& file);

// One reply line on stdout, flushed.
void reply(const vx::Json& value);
void reply_line(std::string_view line);
vx::Json error_reply(std::string_view message);

// The string at `key` of a JSON object; empty when it is missing, not a
// string, or `object` is no object.
std::string text_of(const vx::Json& object, std::string_view key);
// The argument after `flag` in ctx.args; empty when there is none.
std::string arg_after(const Context& ctx, std::string_view flag);
// The number of code points in UTF-8 text.
std::size_t code_points(std::string_view s);

// "输入不存在: <path>" when a named input file is missing.
std::optional<vx::Json> missing_input(const vx::Json& job, std::initializer_list<std::string_view> keys);

// A request handler of a session role: the job in, the reply out.
using JobHandler = std::function<vx::Json(Context& ctx, const vx::Json& job)>;

struct SessionRole {
    bool takes_init = false;  // the first line is the init object
    JobHandler handle;
};

// Reads JSON lines until shutdown or end of input.
[[noreturn]] void run_session(Context& ctx, const SessionRole& role);

// ---- media ----

// Runs a program to its end (argv only); true on exit code 0. Its stderr is
// passed on to ours.
bool run_tool(const std::vector<std::string>& argv);
// Duration of a media file in seconds, or none.
std::optional<double> media_seconds(const std::filesystem::path& file);
// A still image held for `seconds` at `fps` as H.264 MP4.
bool still_to_mp4(const std::filesystem::path& image, double seconds, int fps, const std::filesystem::path& out);

// An 8-bit RGB PNG of width x height holding a test pattern that `seed`
// shifts (png.cpp; stored deflate blocks, so large sizes make large files).
bool write_png(const std::filesystem::path& file, uint32_t width, uint32_t height, uint64_t seed);
// The width and height in a PNG's header, or none for anything else.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::filesystem::path& file);

// ---- roles (roles.cpp and one file per later role) ----

// Runs the role; unknown roles print the help and exit 2.
[[noreturn]] void run_role(Context& ctx);
[[noreturn]] void run_flux_role(Context& ctx);  // vexlume-flux-worker (flux_role.cpp)
[[noreturn]] void run_prompt_role(Context& ctx);  // vexlume-prompt-worker (prompt_role.cpp)
[[noreturn]] void run_ltx2_role(Context& ctx);    // vexlume-ltx2-worker (ltx2_role.cpp)
[[noreturn]] void run_cosyvoice3_role(Context& ctx);  // vexlume-cosyvoice3-worker (speech_roles.cpp)
[[noreturn]] void run_indextts_role(Context& ctx);    // vexlume-indextts-worker (speech_roles.cpp)
// A 24 kHz mono 440 Hz WAV of `seconds` (speech_roles.cpp).
bool write_speech_tone(const std::filesystem::path& file, double seconds);
// The "op_*" step requests of the speech, lip-sync and portrait sessions (step_roles.cpp).
vx::Json step_job(Context& ctx, const vx::Json& job);
// vexlume-latentsync-worker, -musetalk-worker, -liveportrait-worker (face_roles.cpp)
[[noreturn]] void run_face_role(Context& ctx);
[[noreturn]] void run_qwen_role(Context& ctx);    // vexlume-qwen-worker (image_ops_role.cpp)
[[noreturn]] void run_h3_role(Context& ctx);      // vexlume-h3-worker (h3_role.cpp)
// The FLUX/SD1.5 operator commands, for the flux role (image_ops_role.cpp).
vx::Json flux_operator_job(Context& ctx, const vx::Json& job);
[[noreturn]] void run_transcribe_role(Context& ctx);  // vexlume-transcribe-worker (transcribe_role.cpp)
[[noreturn]] void run_indextts_train_role(Context& ctx);  // vexlume-indextts-train-worker (indextts_train_role.cpp)
[[noreturn]] void run_trainer_role(Context& ctx);  // train_lora, flow_train (trainer_roles.cpp)
std::string help_text(std::string_view role);

}  // namespace vx::standin
