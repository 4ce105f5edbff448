// The IndexTTS fine-tuning pieces that run no process: the request check,
// the dataset's samples and manifest, the trainer command lines and progress
// lines, the task table updates, the voice export and the voice readers.
#include "vx/indextts_train/indextts_train.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/flow/workers/run_context.h"
#include "vx/indextts_train/indextts_train_messages.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/train/train_messages.h"
#include "vx/train/trained_voices.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace vx::app {

VX_RECORD_INSTANTIATE(IndexttsTrainTask)

namespace indextts_train {

using train::path_text;

VX_RECORD_INSTANTIATE(IndexttsVoiceEntry)

namespace {

// The same name serves as source under the base model folder and as target in the voice folder, so
// the export copies the file without renaming it.
constexpr std::string_view kTokenizer = "multilingual_zh_ja_yue_char_del.tiktoken";

// The extension after the last "." that is not the name's first character.
std::string extension_of(const std::string& name) {
    // "a.b.wav" gives "wav". A name without a dot and ".wav" both give an empty string, and so
    // does "clip.", because substr at the very end is allowed and returns nothing.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

// The order of the checks decides which message the user sees when several things are wrong: name,
// dataset folder, base model, worker, existing trained voice, reference voice. A plan is returned
// only after all of them pass, and it carries the cleaned name and the limited numbers that later
// steps use in place of the request's own.
std::expected<IndexttsTrainPlan, std::string> check_indextts_train_request(const IndexttsTrainRequest& request) {
    IndexttsTrainPlan plan;
    plan.name = sanitize_name(request.name);
    // sanitize_name turns an empty, blank or fully unusable name such as "?" into "_", so this one
    // comparison covers them. A name typed as "_" is refused too.
    if (plan.name == "_") return std::unexpected(std::string(train::msg::kEmptyVoiceName));
    if (!train::is_existing_dir(request.data_dir))
        return std::unexpected(fmt::format(train::msg::kDatasetMissing, request.data_dir));
    plan.data_dir = request.data_dir;
    plan.voice_dir = voice_library_dir() / plan.name;
    const fs::path home = vx::paths::data_home_dir();
    const fs::path models = home / "models";
    plan.base_dir = models::indextts_base_model_dir(models);
    plan.worker_exe = flow::builtin_worker_exe(home, "indextts-train");
    if (auto missing = models::indextts_base_model_missing(models)) return std::unexpected(std::move(*missing));
    std::error_code ec;
    if (!fs::exists(plan.worker_exe, ec))
        return std::unexpected(fmt::format(msg::kWorkerMissing, path_text(plan.worker_exe)));
    // symlink_status does not follow links, so a dangling link called "onnx_25" still counts as an
    // existing voice. If the status can't be read, the path counts as absent.
    if (fs::exists(fs::symlink_status(plan.voice_dir / "onnx_25", ec)))
        return std::unexpected(fmt::format(msg::kVoiceExists, plan.name));
    // The export writes "meta.json": a saved reference voice of this name would be lost.
    if (train::is_reference_voice(plan.voice_dir))
        return std::unexpected(fmt::format(train::msg::kReferenceVoice, plan.name));
    // Out-of-range numbers are moved to the nearest limit and not refused: 0 epochs becomes 1 and
    // 500 becomes 200.
    plan.epochs = std::clamp<uint32_t>(request.epochs, 1, 200);
    // A rank of 0 becomes 1 and 1000 becomes 256.
    plan.lora_r = std::clamp<uint32_t>(request.lora_r, 1, 256);
    return plan;
}

// Looks at the folder's direct entries and does not descend into subfolders. An empty result is
// not an error here; the callers decide what that means.
std::expected<std::vector<fs::path>, std::string> dataset_wav_list(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kListDatasetFailed, ec.message()));
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_wav_path(it->path())) out.push_back(it->path());
    }
    // Directory iteration has no defined order. Sorting by the name's bytes makes the manifest
    // order and the choice of reference clip repeatable. Upper case comes first: "B.WAV" sorts
    // before "a.wav".
    std::ranges::sort(out, [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return out;
}

// Takes the smallest name in the sorted list. A transcript is not required, so this clip can be
// one that the manifest leaves out.
std::expected<fs::path, std::string> first_dataset_wav(const fs::path& dir) {
    auto wavs = dataset_wav_list(dir);
    if (!wavs) return std::unexpected(wavs.error());
    if (wavs->empty()) return std::unexpected(std::string(msg::kNoWav));
    return wavs->front();
}

// Pairs each wav with the .txt of the same stem and writes one "stem, tab, text" line per pair. A
// missing or blank transcript skips that wav, while one that can't be read or is not UTF-8 fails
// the whole manifest. The returned count covers the written lines, not the wavs found.
std::expected<std::size_t, std::string> write_indextts_manifest(const fs::path& data_dir, const fs::path& manifest) {
    auto wavs = dataset_wav_list(data_dir);
    if (!wavs) return std::unexpected(wavs.error());
    std::vector<std::string> lines;
    for (const auto& wav : *wavs) {
        // Works on a copy because the wav's own path is still needed for its stem. "Clip.WAV"
        // looks for "Clip.txt".
        fs::path txt = wav;
        txt.replace_extension("txt");
        std::error_code ec;
        if (!fs::exists(txt, ec)) continue;
        auto text = vx::read_file(txt, vx::read_limits::kText);
        if (!text) return std::unexpected(fmt::format(msg::kReadFailed, path_text(txt), text.error().message()));
        if (!vx::utf8::valid(*text))
            return std::unexpected(
                fmt::format(msg::kReadFailed, path_text(txt), "stream did not contain valid UTF-8"));
        // Trimming affects the ends only: "  hello\tthere \n" becomes "hello\tthere", with the
        // inner tab kept. The view points into text, so it is copied into the line before text
        // goes out of scope.
        const std::string_view trimmed = vx::paths::trim_white_space(*text);
        if (trimmed.empty()) continue;
        lines.push_back(wav.stem().string() + "\t" + std::string(trimmed));
    }
    if (lines.empty()) return std::unexpected(fmt::format(msg::kNoSamples, path_text(data_dir)));
    std::string bytes;
    // Newlines go between lines, so the file has none after the last one.
    for (size_t i = 0; i < lines.size(); ++i) bytes += (i ? "\n" : "") + lines[i];
    if (auto w = vx::write_file_atomic(manifest, bytes, {.sync = false}); !w)
        return std::unexpected(fmt::format(msg::kManifestFailed, w.error().message()));
    return lines.size();
}

// Reads lines such as "[train] epoch 3/15 loss=0.4321" into epoch 3, total 15 and loss 0.4321. An
// empty result means that the line is not a progress line, which is no failure.
std::optional<train::TrainStep> parse_indextts_train_progress(std::string_view line) {
    if (line.find("[train]") == std::string_view::npos || line.find("epoch") == std::string_view::npos)
        return std::nullopt;
    // The trailing space is part of the match, so "[train] epoch: 3/15" passes the test above but
    // stops here. The 6 below is the length of "epoch ".
    const size_t at = line.find("epoch ");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(at + 6);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto epoch = train::parse_u32_decimal(vx::paths::trim_white_space(rest.substr(0, slash)));
    if (!epoch) return std::nullopt;
    // The total ends at the first word after the slash, so in "+2/ 9 extra" it is 9 and the rest
    // is ignored. A total of 0 is accepted, so a caller must not divide by it unchecked.
    auto epochs = train::parse_u32_decimal(train::first_word(rest.substr(slash + 1)));
    if (!epochs) return std::nullopt;
    float loss = 0;
    // A loss that is missing or unreadable becomes 0 and does not reject the line, since the epoch
    // numbers are still useful.
    if (size_t l = line.find("loss="); l != std::string_view::npos)
        loss = train::parse_f32(train::first_word(line.substr(l + 5))).value_or(0.0f);
    return train::TrainStep{*epoch, *epochs, loss};
}

std::vector<std::string> extract_args(const IndexttsTrainPlan& plan, const IndexttsTrainRequest& request,
                                      const fs::path& work) {
    // The trainer steps are linked through the work folder: this run reads work/manifest.tsv and
    // fills work/feats, which train_args passes on as its data folder. The validation share is
    // limited here, so 0.9 is sent as 0.5.
    return {"extract",     "--model-dir", path_text(plan.base_dir), "--audio-dir", path_text(plan.data_dir),
            "--manifest",  path_text(work / "manifest.tsv"),       "--output-dir", path_text(work / "feats"),
            "--val-ratio", plain_decimal(std::clamp(request.val_ratio, 0.0, 0.5))};
}

// Epochs and rank come from the plan, already limited. The other numbers come straight from the
// request and get their limits here: a rate of 0 is sent as 0.0000001, an alpha of 0.5 as 1 and a
// text weight of 2 as 1.
std::vector<std::string> train_args(const IndexttsTrainPlan& plan, const IndexttsTrainRequest& request,
                                    const fs::path& work) {
    return {"train",
            "--model-dir", path_text(plan.base_dir),
            "--data-dir", path_text(work / "feats"),
            "--out-dir", path_text(work / "ckpt"),
            "--epochs", std::to_string(plan.epochs),
            "--lr", plain_decimal(std::max(request.lr, 0.0000001)),
            "--lora-r", std::to_string(plan.lora_r),
            "--lora-alpha", plain_decimal(std::max(request.lora_alpha, 1.0)),
            "--text-weight", plain_decimal(std::clamp(request.text_weight, 0.0, 1.0)),
            "--seed", std::to_string(request.seed)};
}

std::vector<std::string> export_args(const IndexttsTrainPlan& plan, const fs::path& work) {
    // The checkpoint path lies in the folder that train_args gives as --out-dir, so the two must
    // change together.
    return {"export", "--model-dir", path_text(plan.base_dir), "--ckpt", path_text(work / "ckpt" / "lora_best.safetensors"),
            "--out-dir", path_text(work / "onnx")};
}

// The phase text is replaced on every update, while progress, counts and loss keep their old
// values when the update leaves them out. An id that is not in the table changes nothing.
void apply_indextts_train_update(IndexttsTrainTable& tasks, const std::string& task_id, const TrainUpdate& update) {
    tasks.update(task_id, [&](IndexttsTrainTask& task) {
        task.phase = std::string(update.text);
        // NaN is tested first because clamp's comparisons with it are false and would let it
        // through. Otherwise 3.3 becomes 1 and -0.2 becomes 0.
        if (update.progress)
            task.progress = std::isnan(*update.progress) ? 0.0f : std::clamp(*update.progress, 0.0f, 1.0f);
        if (update.counts) {
            task.epoch = update.counts->first;
            // The total can grow but not shrink: a task set to 15 epochs that gets 5/10 shows
            // epoch 5 of 15.
            task.epochs = std::max(task.epochs, update.counts->second);
        }
        if (update.loss) task.loss = *update.loss;
    });
}

void IndexttsTaskSink::on_progress(const TrainUpdate& update) { apply_indextts_train_update(tasks_, task_id_, update); }

// ---- the voice export ----

namespace {

// What one export has created, removed again unless the export completes.
class ExportUndo {
public:
    // Must be built before the export creates the voice folder, since what it finds decides the
    // clean-up: a folder that was there loses only the recorded paths, a new one is removed whole.
    explicit ExportUndo(fs::path voice_dir) : voice_dir_(std::move(voice_dir)) {
        std::error_code ec;
        voice_dir_was_there_ = fs::exists(voice_dir_, ec);
    }
    void created(fs::path p) { paths_.push_back(std::move(p)); }
    void keep() { keep_ = true; }
    // Runs on every early return of the export. Newest paths go first, and removal errors are
    // dropped because a destructor has no way to return them.
    ~ExportUndo() {
        if (keep_) return;
        std::error_code ec;
        for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) fs::remove_all(*it, ec);
        if (!voice_dir_was_there_) fs::remove_all(voice_dir_, ec);
    }

private:
    fs::path voice_dir_;
    bool voice_dir_was_there_ = false;
    bool keep_ = false;
    std::vector<fs::path> paths_;
};

}  // namespace

// Builds the voice in stages: ONNX files into "onnx_25.partial", then the tokenizer, the reference
// clip and meta.json, and last the rename to "onnx_25". That folder name is what the plan check,
// the listing and the delete look for, so the rename has to stay last.
std::expected<void, std::string> export_indextts_voice(const fs::path& voice_dir, const fs::path& base_dir,
                                                       const fs::path& data_dir, const fs::path& export_dir,
                                                       const VoiceSettings& settings, std::size_t samples) {
    ExportUndo undo(voice_dir);
    const fs::path partial = voice_dir / "onnx_25.partial";
    std::error_code ec;
    // Each step runs only if the one before left ec clear, so the single test below reports
    // whichever failed first. A partial folder that does not exist is not an error for remove_all.
    vx::paths::create_dirs(voice_dir, ec);
    if (!ec) fs::remove_all(partial, ec);  // left by an export that did not finish
    if (!ec) fs::create_directory(partial, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateVoiceFailed, ec.message()));
    undo.created(partial);

    fs::directory_iterator it(export_dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kListExportFailed, ec.message()));
    std::size_t copied = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format(msg::kListExportFailed, ec.message()));
        std::error_code st_ec;
        // is_regular_file follows links, so links need their own test. Subfolders and links are
        // passed over and do not count as copied.
        if (!it->is_regular_file(st_ec) || it->is_symlink(st_ec)) continue;
        const fs::path name = it->path().filename();
        std::error_code copy_ec;
        fs::copy_file(it->path(), partial / name, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) return std::unexpected(fmt::format(msg::kCopyFailed, path_text(name), copy_ec.message()));
        ++copied;
    }
    // Without this, an export folder holding only subfolders would end up as an empty "onnx_25"
    // that counts as a voice.
    if (copied == 0) return std::unexpected(std::string(msg::kExportEmpty));

    const fs::path tokenizer = voice_dir / kTokenizer;
    fs::copy_file(base_dir / kTokenizer, tokenizer, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCopyTokenizerFailed, ec.message()));
    undo.created(tokenizer);

    auto wav = first_dataset_wav(data_dir);
    if (!wav) return std::unexpected(wav.error());
    std::string ext = extension_of(wav->filename().string());
    // The clip's extension keeps its case, so "B.WAV" is stored as "reference.WAV".
    const fs::path reference = voice_dir / fmt::format("reference.{}", ext.empty() ? "wav" : ext);
    fs::copy_file(*wav, reference, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCopyReferenceFailed, ec.message()));
    undo.created(reference);

    // JSON has no form for NaN or infinity, so such values are stored as null.
    auto number = [](double v) { return std::isfinite(v) ? vx::Json(v) : vx::Json(nullptr); };
    vx::Json meta = vx::Json::object();
    meta["name"] = settings.name;
    meta["created_at"] = now_local_string();
    // Points at the copy inside the voice folder, so the voice does not depend on the dataset
    // staying in place.
    meta["reference"] = path_text(reference);
    meta["epochs"] = settings.epochs;
    meta["lr"] = number(settings.lr);
    meta["lora_r"] = settings.lora_r;
    meta["lora_alpha"] = number(settings.lora_alpha);
    meta["text_weight"] = number(settings.text_weight);
    meta["seed"] = settings.seed;
    meta["samples"] = samples;
    const fs::path meta_path = voice_dir / "meta.json";
    if (auto w = vx::write_file_atomic(meta_path, vx::json::write_pretty(meta)); !w)
        return std::unexpected(fmt::format(msg::kWriteMetaFailed, w.error().message()));
    undo.created(meta_path);

    // Only now does the folder count as a voice.
    fs::rename(partial, voice_dir / "onnx_25", ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateVoiceFailed, ec.message()));
    // Comes after the rename check: until then any return must still undo the export.
    undo.keep();
    return {};
}

// ---- reading voice folders ----

std::optional<IndexttsVoiceEntry> read_indextts_voice_entry(const fs::path& voice_dir) {
    std::error_code ec;
    // Needs a real folder, or a link to one. The plan check and the delete are wider and accept an
    // "onnx_25" of any kind.
    if (!fs::is_directory(voice_dir / "onnx_25", ec)) return std::nullopt;
    IndexttsVoiceEntry entry;
    entry.name = path_text(voice_dir.filename());
    std::optional<std::string> created;
    const fs::path meta_path = voice_dir / "meta.json";
    if (fs::exists(meta_path, ec)) {
        auto text = vx::read_file(meta_path, vx::read_limits::kJsonDocument);
        // A meta.json that can't be read or is not UTF-8 hides the voice. One that is readable but
        // not valid JSON, or not an object, still gives an entry with the defaults.
        if (!text || !vx::utf8::valid(*text)) return std::nullopt;
        auto json = vx::json::parse(*text);
        if (json && json->is_object()) {
            created = train::text_member(*json, "created_at");
            entry.reference = train::text_member(*json, "reference").value_or("");
            if (auto v = train::unsigned_member(*json, "epochs")) entry.epochs = static_cast<uint32_t>(*v);
            entry.samples = train::unsigned_member(*json, "samples");
        }
    }
    // Without a stored creation time, the folder's modification time is used, so the entry can
    // still be sorted.
    entry.createdAt = created ? *created : train::modified_local_string(voice_dir);
    return entry;
}

// Folders that give no entry are left out silently; only a failure to list the library itself is
// returned as an error.
std::expected<std::vector<IndexttsVoiceEntry>, std::string> indextts_voice_list() {
    auto folders = train::voice_library_folders();
    if (!folders) return std::unexpected(folders.error());
    std::vector<IndexttsVoiceEntry> out;
    for (const auto& dir : *folders)
        if (auto entry = read_indextts_voice_entry(dir)) out.push_back(std::move(*entry));
    // The explicit return type makes the key a reference; a plain lambda would copy the string at
    // each call.
    train::sort_newest_first(out, [](const IndexttsVoiceEntry& e) -> const std::string& { return e.createdAt; });
    return out;
}

// The name is cleaned the same way as in the plan check, so "my voice!" reaches the folder "my
// voice_". The error message shows the name as it was given.
std::expected<void, std::string> indextts_voice_delete(const std::string& name) {
    const fs::path dir = voice_library_dir() / sanitize_name(name);
    std::error_code ec;
    // Requiring "onnx_25" protects saved reference voices, whose folder has a meta.json but no
    // trained model. Past this point the entire folder goes, including files the export did not
    // write.
    if (!fs::exists(fs::symlink_status(dir / "onnx_25", ec)))
        return std::unexpected(fmt::format(train::msg::kTrainedVoiceMissing, name));
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(fmt::format(train::msg::kDeleteFailed, ec.message()));
    return {};
}

}  // namespace indextts_train
}  // namespace vx::app
