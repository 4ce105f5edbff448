// IndexTTS fine-tuning: the request check, the sample manifest, the three
// trainer runs (extract, train, export) with their progress, the export of
// the result into a voice folder of the library, the task table the
// commands keep, and the readers of IndexTTS voice folders.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/train_progress.h"
#include "vx/requests/training.h"
#include "vx/train/train_lines.h"
#include "vx/worker_task/task_table.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vx::app {

// One fine-tuning task as the front end polls it.
struct IndexttsTrainTask {
    std::string taskId;
    std::string status;
    std::string phase;
    float progress = 0;
    uint32_t epoch = 0;
    uint32_t epochs = 0;
    std::optional<float> loss;
    std::string outDir;
    std::optional<std::string> error;
    bool operator==(const IndexttsTrainTask&) const = default;
};
VX_RECORD(IndexttsTrainTask,
    vx::field("taskId", &IndexttsTrainTask::taskId),
    vx::field("status", &IndexttsTrainTask::status),
    vx::field("phase", &IndexttsTrainTask::phase),
    vx::field("progress", &IndexttsTrainTask::progress),
    vx::field("epoch", &IndexttsTrainTask::epoch),
    vx::field("epochs", &IndexttsTrainTask::epochs),
    vx::field("loss", &IndexttsTrainTask::loss),
    vx::field("outDir", &IndexttsTrainTask::outDir),
    vx::field("error", &IndexttsTrainTask::error))
VX_RECORD_EXTERN(IndexttsTrainTask)

// Task id -> fine-tuning task; a shared handle, tasks are never removed.
using IndexttsTrainTable = worker_task::TaskTable<IndexttsTrainTask>;
struct IndexttsTrainState : IndexttsTrainTable {
    static constexpr std::string_view kStateName = "IndexttsTrainState";
};

namespace indextts_train {

// The reporter through which the job reports and learns of cancellation.
using TrainSink = records::TrainReporter;
using TrainUpdate = records::TrainProgress;

struct IndexttsTrainPlan {
    std::string name;  // sanitised
    std::filesystem::path data_dir;
    std::filesystem::path voice_dir;
    std::filesystem::path base_dir;
    std::filesystem::path worker_exe;
    uint32_t epochs = 0;  // 1..200
    uint32_t lora_r = 0;  // 1..256
};

std::expected<IndexttsTrainPlan, std::string> check_indextts_train_request(const IndexttsTrainRequest& request);

// The dataset's wav files (extension in any ASCII case), by name in byte
// order, or "读取数据集目录失败: {}".
std::expected<std::vector<std::filesystem::path>, std::string> dataset_wav_list(const std::filesystem::path& dir);
std::expected<std::filesystem::path, std::string> first_dataset_wav(const std::filesystem::path& dir);

// Writes "stem\ttranscript" per usable sample ("\n" between lines, none at
// the end); gives the sample count.
std::expected<std::size_t, std::string> write_indextts_manifest(const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& manifest);

// "[train] epoch K/N loss=X"; the loss is 0 when missing or unreadable.
std::optional<train::TrainStep> parse_indextts_train_progress(std::string_view line);

using train::plain_decimal;

// The three trainer command lines (without the program).
std::vector<std::string> extract_args(const IndexttsTrainPlan& plan, const IndexttsTrainRequest& request,
                                      const std::filesystem::path& work);
std::vector<std::string> train_args(const IndexttsTrainPlan& plan, const IndexttsTrainRequest& request,
                                    const std::filesystem::path& work);
std::vector<std::string> export_args(const IndexttsTrainPlan& plan, const std::filesystem::path& work);

// What "meta.json" of a voice records.
struct VoiceSettings {
    std::string name;
    uint32_t epochs = 0;
    double lr = 0;
    uint32_t lora_r = 0;
    double lora_alpha = 0;
    double text_weight = 0;
    uint64_t seed = 0;
};

// Fills the voice folder from the export folder, the base model's tokenizer
// and the dataset's first wav. The ONNX files gather in "onnx_25.partial",
// which becomes "onnx_25" last, so a failed export leaves no voice behind.
std::expected<void, std::string> export_indextts_voice(const std::filesystem::path& voice_dir,
                                                       const std::filesystem::path& base_dir,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& export_dir,
                                                       const VoiceSettings& settings, std::size_t samples);

// The whole job; gives the voice folder. Holds the voice name for its
// duration (the caller's hold when given), so a second job for the same
// name is refused. A stop ends the GPU wait or the running trainer with
// "训练已取消".
std::expected<std::filesystem::path, std::string> indextts_train_job(const IndexttsTrainRequest& request,
                                                                     TrainSink& sink,
                                                                     std::optional<train::TrainingNameHold> hold = {},
                                                                     std::stop_token stop = {});

// The sink of a command's task: updates the task's row, never cancels.
class IndexttsTaskSink final : public TrainSink {
public:
    IndexttsTaskSink(std::string task_id, IndexttsTrainTable tasks)
        : task_id_(std::move(task_id)), tasks_(std::move(tasks)) {}
    void on_progress(const TrainUpdate& update) override;

private:
    std::string task_id_;
    IndexttsTrainTable tasks_;
};
// Phase := the update's text; progress clamped to 0..1; epoch := the count,
// epochs never decreases; loss when given. An unknown id is ignored.
void apply_indextts_train_update(IndexttsTrainTable& tasks, const std::string& task_id, const TrainUpdate& update);

// indextts_train_start: checks and holds the name (a failure starts nothing), records the task
// ("running", "准备中"), starts the job in the background and answers the
// task. The task ends "completed" with progress 1, or "failed" with the
// job's text and the progress it had reached.
std::expected<vx::Json, std::string> indextts_train_start(IndexttsTrainTable tasks, const IndexttsTrainRequest& request);

// One IndexTTS voice of the library.
struct IndexttsVoiceEntry {
    std::string name;
    std::string createdAt;
    std::string reference;
    std::optional<uint32_t> epochs;
    std::optional<uint64_t> samples;
    bool operator==(const IndexttsVoiceEntry&) const = default;
};
VX_RECORD(IndexttsVoiceEntry,
    vx::field("name", &IndexttsVoiceEntry::name),
    vx::field("createdAt", &IndexttsVoiceEntry::createdAt),
    vx::field("reference", &IndexttsVoiceEntry::reference),
    vx::field("epochs", &IndexttsVoiceEntry::epochs),
    vx::field("samples", &IndexttsVoiceEntry::samples))
VX_RECORD_EXTERN(IndexttsVoiceEntry)

std::optional<IndexttsVoiceEntry> read_indextts_voice_entry(const std::filesystem::path& voice_dir);
std::expected<std::vector<IndexttsVoiceEntry>, std::string> indextts_voice_list();
std::expected<void, std::string> indextts_voice_delete(const std::string& name);

}  // namespace indextts_train
}  // namespace vx::app
