// train_lora and flow_train: the LoRA and voice trainers, one run each, with
// their progress on stdout.
//   train_lora --data D --out FILE --steps N --lr X --size S --seed K
//     "loading FLUX model", "T5 encoding", "step k/N loss x" lines, FILE
//     written, then "saved LoRA to FILE".
//   flow_train --data D --out VOICE_DIR --steps N --lr X --seed K --cond C
//     "loading dataset", "trainable vars: 1024", "step=k/N loss=x" lines,
//     VOICE_DIR/flow_decoder.safetensors written, then "training done".
// Control entry "run" (or "*"): "lines" replaces the progress lines; "fail":
// no_marker (weights, no finish line), no_output (finish line, no weights),
// marker_then_exit:N (weights and finish line, then exit N), bad_utf8 (a line
// that is not UTF-8 and "flood" lines, 20000 by default, before the rest),
// and the common exit, hang and signal.
#include "standin.h"

#include "vx/file.h"

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

struct Trainer {
    std::vector<std::string> opening;  // before the steps
    const char* step_format;           // step, total, loss
    fs::path weights;
    std::string finish;
};

[[noreturn]] void run_trainer(Context& ctx, const Trainer& t) {
    record_start(ctx);
    vx::Json entry = control_entry(ctx, "run");
    const std::string fail = entry.value("fail", std::string());
    // The trainer's own failure modes are acted out below; act_out keeps the common ones.
    const bool own = fail == "no_marker" || fail == "no_output" || fail == "bad_utf8" || fail.starts_with("marker_then_exit:");
    bool ignore = false;
    if (own) entry.erase("fail");
    if (!act_out(ctx, entry, ignore)) exit_recorded(ctx, 1);

    if (fail == "bad_utf8") {
        reply_line("step \xff\xfe bad bytes");
        const uint64_t flood = entry.value("flood", uint64_t{20000});
        for (uint64_t i = 0; i < flood; ++i) std::printf("flood line %llu of the trainer's log\n", static_cast<unsigned long long>(i));
        std::fflush(stdout);
    }
    if (auto lines = entry.find("lines"); lines != entry.end() && lines->is_array()) {
        for (const auto& l : *lines)
            if (l.is_string()) reply_line(l.get<std::string>());
    } else {
        for (const auto& l : t.opening) reply_line(l);
        const int total = std::max(1, std::atoi(arg_after(ctx, "--steps").c_str()));
        const int shown = std::min(total, 5);
        for (int i = 1; i <= shown; ++i) {
            const int k = total * i / shown;
            char line[128];
            std::snprintf(line, sizeof line, t.step_format, k, total, 1.0 / (k + 1));
            reply_line(line);
        }
    }
    if (fail != "no_output") {
        std::error_code ec;
        if (t.weights.has_parent_path()) fs::create_directories(t.weights.parent_path(), ec);
        if (!vx::write_file(t.weights, "stand-in weights\n")) exit_recorded(ctx, 1);
    }
    if (fail != "no_marker") reply_line(t.finish);
    if (fail.starts_with("marker_then_exit:")) exit_recorded(ctx, std::atoi(fail.c_str() + 17));
    exit_recorded(ctx, 0);
}

}  // namespace

void run_trainer_role(Context& ctx) {
    if (ctx.role == "train_lora") {
        const fs::path out = arg_after(ctx, "--out");
        run_trainer(ctx, {{"loading FLUX model", "T5 encoding", "CLIP encoding", "VAE encoding", "LoRA trainable params: 1024"},
                          "step %d/%d  loss %.5f",
                          out,
                          "saved LoRA to " + out.string()});
    }
    const fs::path voice = arg_after(ctx, "--out");
    run_trainer(ctx, {{"loading dataset", "trainable vars: 1024"}, "step=%d/%d loss=%.4f",
                      voice / "flow_decoder.safetensors", "training done"});
}

}  // namespace vx::standin
