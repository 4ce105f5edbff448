// vexlume-indextts-train-worker: the IndexTTS fine-tuning trainer, one
// subcommand per run.
//   extract --model-dir M --audio-dir A --manifest F --output-dir D --val-ratio R
//   train --model-dir M --data-dir D --out-dir C --epochs N ... --seed S
//   export --model-dir M --ckpt C --out-dir O
// extract writes D/feats.json; train prints "[train] epoch k/N loss=x" for
// each epoch (or the entry's "lines") and writes C/lora_best.safetensors
// ("fail": "no_best" leaves it out; "bad_line": true prints a line that is
// not UTF-8 first); export writes two ONNX files in O. Exit 0.
#include "standin.h"

#include "vx/file.h"

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

std::string flag_value(const Context& ctx, std::string_view flag) {
    for (size_t i = 0; i + 1 < ctx.args.size(); ++i)
        if (ctx.args[i] == flag) return ctx.args[i + 1];
    return {};
}

bool write_into(const fs::path& dir, const std::string& name, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return vx::write_file(dir / name, bytes).has_value();
}

}  // namespace

void run_indextts_train_role(Context& ctx) {
    record_start(ctx);
    const std::string sub = ctx.args.empty() ? std::string() : ctx.args[0];
    vx::Json entry = control_entry(ctx, sub);
    bool ignore = false;
    if (!act_out(ctx, entry, ignore)) exit_recorded(ctx, 0);
    const std::string fail = entry.value("fail", std::string());
    if (sub == "extract") {
        if (!write_into(flag_value(ctx, "--output-dir"), "feats.json", "{\"manifest\":\"" + flag_value(ctx, "--manifest") + "\"}"))
            exit_recorded(ctx, 1);
        exit_recorded(ctx, 0);
    }
    if (sub == "train") {
        if (entry.value("bad_line", false)) reply_line("[train] \xff\xfe bad bytes");
        if (auto lines = entry.find("lines"); lines != entry.end() && lines->is_array()) {
            for (const auto& l : *lines)
                if (l.is_string()) reply_line(l.get<std::string>());
        } else {
            const int epochs = std::atoi(flag_value(ctx, "--epochs").c_str());
            for (int k = 1; k <= epochs; ++k) {
                char line[96];
                std::snprintf(line, sizeof line, "[train] epoch %d/%d loss=%.4f", k, epochs, 1.0 / (k + 1));
                reply_line(line);
            }
        }
        if (fail != "no_best" && !write_into(flag_value(ctx, "--out-dir"), "lora_best.safetensors", "lora"))
            exit_recorded(ctx, 1);
        exit_recorded(ctx, 0);
    }
    if (sub == "export") {
        const fs::path out = flag_value(ctx, "--out-dir");
        if (!write_into(out, "gpt.onnx", "onnx-gpt") || !write_into(out, "s2mel.onnx", "onnx-s2mel")) exit_recorded(ctx, 1);
        exit_recorded(ctx, 0);
    }
    std::fputs(help_text(ctx.role).c_str(), stderr);
    exit_recorded(ctx, 2);
}

}  // namespace vx::standin
