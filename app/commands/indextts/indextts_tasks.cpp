// IndexTTS speech tasks on the worker task frame: the voice choice, the
// three lines to a fresh worker, its replies (a chunk line goes out as an
// event and sets the phase, an error ends the reading, an "output" marks
// the result) and the final record, completed only with the audio on disk.
#include "vx/indextts/indextts_tasks.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/indextts/indextts_messages.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/shell/housekeeping.h"
#include "vx/shell/output_dirs.h"
#include "vx/shell/wav.h"
#include "vx/worker_task/line_worker.h"
#include "vx/worker_task/speech_task.h"
#include "vx/worker_task/worker_paths.h"
#include "vx/worker_task/worker_task_messages.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::indextts {

namespace {

// The synthesise line as a record, so the floats are written in their own shortest form.
struct TtsLine {
    std::string cmd = "tts";
    std::string text;
    std::string lang;
    std::string reference_audio;
    // When empty it is written as null; the key stays in the line.
    std::optional<std::string> emo_audio;
    float emo_alpha = 0;
    float temperature = 0;
    float top_p = 0;
    uint64_t top_k = 0;
    float repetition_penalty = 0;
    float duration_factor = 0;
    std::optional<uint64_t> seed;
    bool stream = false;
    std::string output;
};
// The order here is the key order of the written line, which the Defaults test compares as exact
// text.
VX_RECORD(TtsLine,
    vx::field("cmd", &TtsLine::cmd),
    vx::field("text", &TtsLine::text),
    vx::field("lang", &TtsLine::lang),
    vx::field("reference_audio", &TtsLine::reference_audio),
    vx::field("emo_audio", &TtsLine::emo_audio),
    vx::field("emo_alpha", &TtsLine::emo_alpha),
    vx::field("temperature", &TtsLine::temperature),
    vx::field("top_p", &TtsLine::top_p),
    vx::field("top_k", &TtsLine::top_k),
    vx::field("repetition_penalty", &TtsLine::repetition_penalty),
    vx::field("duration_factor", &TtsLine::duration_factor),
    vx::field("seed", &TtsLine::seed),
    vx::field("stream", &TtsLine::stream),
    vx::field("output", &TtsLine::output))

struct Run {
    std::string task_id;
    fs::path exe;
    std::string model_dir;
    // The finished synthesise line, built before the background task starts.
    std::string tts;
    // The same path the line names as "output", kept for the check at the end.
    std::string audio_path;
};

// A chunk line's "index" or "total" when a non-negative integer.
std::optional<uint64_t> count_member(const vx::Json& chunk, const char* key) {
    auto it = chunk.find(key);
    // A -1 or a 2.5 is no unsigned number, so it gives nullopt just like a missing key.
    if (it == chunk.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

void run_indextts_worker(const AppHandle& app, const Run& run, IndexttsState tasks) {
    worker_task::LineWorker worker;
    worker.worker = "indextts";
    worker.task_id = run.task_id;
    worker.exe = run.exe;
    worker.cwd = paths::data_home_dir();
    // generate_indextts creates this folder before it starts the task, so the log has a place to
    // go.
    worker.log = worker_task::task_work_dir("indextts", run.task_id) / "stderr.log";
    // A local, so the hold lasts until the function returns, past the worker's end and the final
    // record.
    const auto held = active_work_dirs().hold(worker.log.parent_path());
    // The order matters: init names the model folder, tts asks for the audio, shutdown lets the
    // worker leave. The worker is fresh for each task, so init is sent every time.
    worker.lines = {vx::json::write(vx::Json{{"cmd", "init"}, {"model_dir", run.model_dir}}), run.tts,
                    R"({"cmd":"shutdown"})"};
    // Filled in by speech_reply through a reference and read only after run_line_worker has
    // returned.
    bool result = false;
    auto ended = worker_task::run_line_worker(worker, [&](const vx::Json& reply) {
        // Tested before anything else, so a chunk line that also has "status":"error" or an
        // "output" is still just a chunk and never reaches speech_reply.
        if (auto t = reply.find("type"); t != reply.end() && *t == "chunk") {
            app.emit(msg::kChunkEvent, reply);
            // The index counts from zero, so index 0 of total 3 shows as 1/3; with neither member
            // the phase shows 1/0.
            const std::string phase = fmt::format(msg::kSynthesizing, count_member(reply, "index").value_or(0) + 1,
                                                  count_member(reply, "total").value_or(0));
            tasks.update(run.task_id, [&](records::SpeechTask& r) { r.phase = phase; });
            // False keeps the reading going, as more chunks or the final answer may follow.
            return false;
        }
        return worker_task::speech_reply(tasks, run.task_id, reply, result);
    });
    worker_task::finish_speech_task(tasks, run.task_id, ended, result, run.audio_path, worker.log.string());
}

}  // namespace

// A voice that is not blank wins over the reference recording and supplies both the reference and
// the model folder. Otherwise the recording is paired with the base checkpoints.
std::expected<VoiceChoice, std::string> choose_voice(const IndexttsRequest& params) {
    if (params.voice && !paths::trim_white_space(*params.voice).empty()) {
        // The folder uses the sanitised name while the error text keeps the name as given: "a/b"
        // is looked up as "a_b" but reported as "a/b".
        const fs::path dir = voice_library_dir() / sanitize_voice_name(*params.voice);
        std::error_code ec;
        // The subfolder marks a finished voice, since the training export puts "onnx_25" in place
        // last. With the error code, a failed lookup counts as a missing voice and does not throw.
        if (!fs::is_directory(dir / "onnx_25", ec)) return std::unexpected(fmt::format(msg::kVoiceMissing, *params.voice));
        // The fallback, which stays when meta.json is absent, is not JSON, is no object or has a
        // "reference" that is no string.
        std::string reference = (dir / "reference.wav").string();
        if (auto text = vx::read_file(dir / "meta.json", vx::read_limits::kJsonDocument)) {
            auto meta = vx::json::parse(*text);
            if (meta && meta->is_object())
                if (auto r = meta->find("reference"); r != meta->end() && r->is_string()) reference = r->get<std::string>();
        }
        // The model folder is the voice folder itself, not its "onnx_25" subfolder.
        return VoiceChoice{std::move(reference), dir.string()};
    }
    if (!params.reference_audio) return std::unexpected(std::string(msg::kNoReference));
    return VoiceChoice{*params.reference_audio, (models::models_dir() / "index-tts" / "checkpoints_25").string()};
}

std::string tts_line(const IndexttsRequest& p, const std::string& reference, const std::optional<std::string>& emotion,
                     const std::string& output) {
    TtsLine line;
    // The text goes out untrimmed, although generate_indextts trims a copy to test for blankness.
    line.text = p.text;
    line.lang = p.lang;
    line.reference_audio = reference;
    line.emo_audio = emotion;
    line.emo_alpha = p.emo_alpha;
    line.temperature = p.temperature;
    line.top_p = p.top_p;
    line.top_k = p.top_k;
    line.repetition_penalty = p.repetition_penalty;
    line.duration_factor = p.duration_factor;
    line.seed = p.seed;
    line.stream = p.stream;
    line.output = output;
    return vx::to_json_text(line);
}

// Makes every check before a task is recorded, so a refused request leaves no row to poll and
// starts no worker.
std::expected<vx::Json, std::string> generate_indextts(const AppHandle& app, const kernel::Kernel& kernel,
                                                       IndexttsState& tasks, const IndexttsRequest& params) {
    if (paths::trim_white_space(params.text).empty())
        return std::unexpected(std::string(worker_task::msg::kEmptyText));
    auto voice = choose_voice(params);
    if (!voice) return std::unexpected(std::move(voice.error()));
    auto reference = worker_task::normalized_reference(voice->reference);
    if (!reference) return std::unexpected(std::move(reference.error()));
    // An emotion recording that is not there is left out without a word.
    std::optional<std::string> emotion;
    if (params.emo_audio && worker_task::metadata_readable(*params.emo_audio)) {
        auto wav = ensure_wav(*params.emo_audio);
        // Unlike a missing emotion recording, one that is there but cannot be turned into a wav
        // refuses the whole request.
        if (!wav) return std::unexpected(std::move(wav.error()));
        emotion = std::move(*wav);
    }
    const std::string id = worker_task::new_task_id();
    // Without a given path the file is named after the first eight characters of the task id.
    const std::string audio =
        params.out_path ? *params.out_path : worker_task::default_output_path("indextts", id, "wav").string();
    const fs::path exe = worker_task::task_worker_exe(kernel, "indextts");
    if (!worker_task::metadata_readable(exe)) return std::unexpected(fmt::format(msg::kWorkerMissing, exe.string()));

    const auto record = worker_task::new_speech_task(id, audio);
    std::error_code ec;
    vx::paths::create_dirs(worker_task::task_work_dir("indextts", id), ec);
    // The members are filled by position and four of the five are strings or built from strings,
    // so a change of order in Run must be repeated here.
    Run run{id, exe, voice->model_dir, tts_line(params, *reference, emotion, audio), audio};
    // The closure owns copies of the handle, the run and the task table, because it goes on after
    // this call has returned its reply.
    return worker_task::start_task(tasks, record, "indextts " + id,
                                   [app, run = std::move(run), tasks] { run_indextts_worker(app, run, tasks); });
}

// An unknown id is answered with a JSON null, not with an error.
vx::Json get_indextts_status(const IndexttsState& tasks, std::string_view task_id) {
    return worker_task::status_reply(tasks, task_id);
}

}  // namespace vx::app::indextts
