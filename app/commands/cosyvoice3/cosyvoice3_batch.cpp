// CosyVoice3 batches: every text of a list voiced by one worker run into its
// own segment file, each segment probed, and the segments joined by ffmpeg
// with a pause between them. The requests are written on the runner's
// writer thread while the replies are read, so long lists never leave both
// sides waiting on full pipes with the GPU held.
#include "vx/cosyvoice3/cosyvoice3_messages.h"
#include "vx/cosyvoice3/cosyvoice3_tasks.h"

#include "vx/data_dirs.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/uuid.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/probe.h"
#include "vx/worker_task/line_worker.h"
#include "vx/worker_task/speech_task.h"
#include "vx/worker_task/worker_paths.h"
#include "vx/worker_task/worker_task_messages.h"

#include <fmt/format.h>

#include <cmath>

namespace fs = std::filesystem;

namespace vx::app::cosyvoice3 {

namespace {

// Voices a list of texts in one worker run and joins the results into a single audio file. The
// list is trimmed and bounded first, then turned into an init line, one speech line per text and a
// shutdown line; the replies are counted, the segment files checked and probed, and the join
// handed to ffmpeg. Replies are counted and not matched to texts, so the code relies on the worker
// answering in order. Durations that are not finite become null, since JSON has no number for
// them.
vx::Json number_or_null(double v) { return std::isfinite(v) ? vx::Json(v) : vx::Json(nullptr); }

}  // namespace

// Blank entries are dropped before the limit is applied, so a list that is too long only because
// of blanks passes. Segment numbers and file names count the texts that remain.
std::expected<std::vector<std::string>, std::string> batch_texts(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (auto trimmed = paths::trim_white_space(t); !trimmed.empty()) out.emplace_back(trimmed);
    if (out.empty()) return std::unexpected(std::string(msg::kNoTexts));
    if (out.size() > kMaxBatchTexts) return std::unexpected(fmt::format(msg::kTooManyTexts, out.size()));
    return out;
}

// Builds one filter chain per segment and then the concat. For two segments and a pause of P
// milliseconds the graph is
// `[0:a]adelay=0:all=1[a0];[1:a]adelay=P:all=1[a1];[a0][a1]concat=n=2:v=0:a=1[out]`.
std::vector<std::string> batch_join_args(const std::vector<std::string>& segments, const std::string& out) {
    std::vector<std::string> args{"-y"};
    std::string graph, labels;
    const int pause_ms = static_cast<int>(std::lround(kBatchPause * 1000));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        args.insert(args.end(), {"-i", segments[i]});
        // The pause is silence put before a segment, so the first gets none and the joined audio
        // does not begin with a gap. `all=1` delays all channels, not just the first.
        graph += fmt::format("[{0}:a]adelay={1}:all=1[a{0}];", i, i == 0 ? 0 : pause_ms);
        labels += fmt::format("[a{}]", i);
    }
    graph += labels + fmt::format("concat=n={}:v=0:a=1[out]", segments.size());
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-c:a", "pcm_s16le", out});
    return args;
}

std::expected<vx::Json, std::string> generate_cosyvoice3_batch(const kernel::Kernel& kernel,
                                                               const Cosyvoice3BatchRequest& params) {
    auto texts = batch_texts(params.texts);
    if (!texts) return std::unexpected(std::move(texts.error()));
    std::optional<std::string> reference;
    // The reference is settled before the work folder is made, so a bad one returns with no folder
    // to remove.
    if (params.reference_audio) {
        auto wav = worker_task::normalized_reference(*params.reference_audio);
        if (!wav) return std::unexpected(std::move(wav.error()));
        reference = std::move(*wav);
    }
    const fs::path exe = worker_task::task_worker_exe(kernel, "cosyvoice3");
    if (!worker_task::metadata_readable(exe)) return std::unexpected(fmt::format(msg::kWorkerMissing, exe.string()));

    const std::string id = worker_task::new_task_id();
    const fs::path work = worker_task::task_work_dir("cosyvoice3", id);
    std::error_code ec;
    vx::paths::create_dirs(work, ec);
    if (ec) return std::unexpected(fmt::format(worker_task::msg::kWorkDirFailed, ec.message()));
    // The failures that leave nothing of use in the work folder remove it.
    auto fail_removing = [&](std::string text) {
        // A failed removal is ignored so that the caller still gets the original failure text.
        std::error_code ignored;
        fs::remove_all(work, ignored);
        return std::unexpected(std::move(text));
    };

    std::vector<std::string> segments;
    worker_task::LineWorker worker;
    worker.worker = "cosyvoice3";
    worker.task_id = id;
    worker.exe = exe;
    worker.cwd = paths::data_home_dir();
    worker.lines.push_back(init_line());
    for (std::size_t i = 0; i < texts->size(); ++i) {
        segments.push_back((work / fmt::format("seg_{}.wav", i)).string());
        worker.lines.push_back(tts_line((*texts)[i], params.prompt_text, reference, segments.back()));
    }
    worker.lines.push_back(R"({"cmd":"shutdown"})");

    std::size_t replies = 0;
    std::optional<std::string> error;
    // Held until the command returns: the slot stays taken through the probes and the join.
    auto ended = worker_task::run_line_worker(worker, [&](const vx::Json& reply) {
        // Returning true ends the reading at the first error reply. A message that is absent or
        // not a string is replaced by a fixed text.
        if (auto s = reply.find("status"); s != reply.end() && *s == "error") {
            auto m = reply.find("message");
            error = m != reply.end() && m->is_string() ? m->get<std::string>()
                                                       : std::string(worker_task::msg::kWorkerInternal);
            return true;
        }
        // Only replies that name an output count as segments, so other replies do not shift the
        // number.
        if (reply.contains("output")) ++replies;
        return false;
    });
    if (!ended) return std::unexpected(std::move(ended.error()));
    // Segments are numbered from 1 in the text: after two finished ones, an error is reported for
    // segment 3.
    if (error) return fail_removing(fmt::format(msg::kBatchFailed, replies + 1, *error));
    // Tested after the error reply, so the worker's own explanation wins when both are present.
    if (ended->write_error) return std::unexpected(fmt::format(msg::kWriteFailed, *ended->write_error));
    // A segment is finished when its reply came and its file holds sound.
    std::size_t finished = 0;
    // The smaller of the two counts bounds the index, so surplus replies cannot reach past the
    // list.
    for (std::size_t i = 0; i < std::min(replies, segments.size()); ++i)
        if (worker_task::output_file_present(segments[i])) ++finished;
    if (finished < segments.size())
        return fail_removing(fmt::format(msg::kIncomplete, finished, segments.size()));

    vx::Json items = vx::Json::array();
    // There is one pause fewer than segments: three segments add two. The subtraction cannot wrap
    // because `batch_texts` refuses an empty list.
    double total = kBatchPause * static_cast<double>(segments.size() - 1);
    for (const auto& seg : segments) {
        auto d = video::probe_duration_by_ffmpeg(seg);
        if (!d) return fail_removing(fmt::format(msg::kProbeFailed, d.error()));
        total += *d;
        items.push_back({{"path", seg}, {"duration", number_or_null(*d)}});
    }

    const std::string joined = (output_dir() / fmt::format("cosyvoice3_batch_{}.wav", short_uuid())).string();
    std::vector<std::string> argv{ffmpeg::ffmpeg_command()};
    for (auto& a : batch_join_args(segments, joined)) argv.push_back(std::move(a));
    video::RunOptions o;
    o.output = joined;
    o.expect = video::OutputStreams::Audio;
    if (auto r = video::run_ffmpeg(std::move(argv), std::move(o)); !r) {
        // When ffmpeg does not start, the finished segments are still good and stay in the work
        // folder; other join failures remove it.
        if (r.error().kind == video::RunError::Kind::StartFailed)
            return std::unexpected(fmt::format(msg::kFfmpegStartFailed, r.error().detail));
        const auto& e = r.error();
        return fail_removing(fmt::format(msg::kJoinFailed, e.detail.empty() ? e.err : e.detail));
    }
    // The reply names the segment files as well as the joined one, so the work folder is left in
    // place on success.
    return vx::Json{{"segments", std::move(items)}, {"audio", joined}, {"total", number_or_null(total)}};
}

}  // namespace vx::app::cosyvoice3
