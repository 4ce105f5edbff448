// The rows of training: LoRA and voice training, datasets, IndexTTS
// fine-tuning, the trained voices and the voice library.
#include "vx/command/rows.h"

#include "vx/indextts_train/indextts_train.h"
#include "vx/train/dataset_edits.h"
#include "vx/train/frame_dataset.h"
#include "vx/train/lora.h"
#include "vx/train/trainer_run.h"
#include "vx/train/trained_voices.h"
#include "vx/train/voice_dataset.h"
#include "vx/train/voice_train.h"
#include "vx/train/voice_library.h"

#include "vx/requests/training.h"
#include "vx/requests/voice_dataset.h"

namespace vx::command {

// Builds the table that ties command names to the training, dataset and voice functions. Each row
// pairs a name with a small lambda and the descriptors of its arguments, and the lambda passes the
// decoded arguments on to a function that does the real work. Start and status rows of one kind of
// job share a task table chosen by its state type, so a status query finds the job that the
// matching start created. The other rows turn a std::expected result into a reply: a value becomes
// JSON, success without a value becomes JSON null, and an error text is passed through.
Rows train_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    // The descriptors after the lambda line up with its parameters after the Call, in the same
    // order: tasks<TrainState>() supplies the table and req<...>("params") the request. Change
    // both together.
    t.push_back(command(
        "train_lora_start", A,
        [](const Call&, TrainState*& table, LoraTrainRequest& params) -> Reply {
            return train::train_lora_start(*table, params);
        },
        tasks<TrainState>(), req<LoraTrainRequest>("params")));
    t.push_back(command(
        "get_lora_train_status", A,
        [](const Call&, TrainState*& table, Str& id) -> Reply { return train::task_status(*table, id); },
        tasks<TrainState>(), req<Str>("taskId")));
    t.push_back(command(
        "train_extract_frames", A,
        [](const Call&, ExtractFramesRequest& request) -> Reply { return train::extract_frame_dataset(request); },
        req<ExtractFramesRequest>("req")));
    t.push_back(command(
        "train_voice_start", A,
        [](const Call&, VoiceTrainState*& table, VoiceTrainRequest& params) -> Reply {
            return train::train_voice_start(*table, params);
        },
        tasks<VoiceTrainState>(), req<VoiceTrainRequest>("params")));
    // Calls the same task_status name as the LoRA row. The table type is what keeps the two kinds
    // of job apart, so it must match the one used by train_voice_start.
    t.push_back(command(
        "get_voice_train_status", A,
        [](const Call&, VoiceTrainState*& table, Str& id) -> Reply { return train::task_status(*table, id); },
        tasks<VoiceTrainState>(), req<Str>("taskId")));
    t.push_back(command(
        "voice_train_prepare", A,
        [](const Call&, VoiceDatasetRequest& params) -> Reply {
            auto built = train::build_voice_dataset(params);
            // The error is wrapped again because the result of the build and the Reply hold
            // different value types.
            if (!built) return std::unexpected(built.error());
            return vx::to_json_value(*built);
        },
        req<VoiceDatasetRequest>("params")));
    t.push_back(command(
        "voice_dataset_apply_edits", A,
        [](const Call&, VoiceDatasetApplyRequest& params) -> Reply {
            auto applied = train::apply_dataset_edits(params);
            if (!applied) return std::unexpected(applied.error());
            return vx::to_json_value(*applied);
        },
        req<VoiceDatasetApplyRequest>("params")));
    t.push_back(command(
        "voice_dataset_save_texts", A,
        [](const Call&, VoiceDatasetSaveRequest& params) -> Reply {
            // Success carries no value here, so the caller receives null. Only the error has a
            // text.
            if (auto r = train::save_dataset_texts(params); !r) return std::unexpected(r.error());
            return Json(nullptr);
        },
        req<VoiceDatasetSaveRequest>("params")));
    // Both arguments are plain strings, so swapping the two descriptors would still compile and
    // would pass the file name as the folder. Keep outDir first.
    t.push_back(command(
        "voice_dataset_delete_segment", A,
        [](const Call&, Str& out_dir, Str& file_name) -> Reply {
            if (auto r = train::delete_dataset_segment(out_dir, file_name); !r) return std::unexpected(r.error());
            return Json(nullptr);
        },
        req<Str>("outDir"), req<Str>("fileName")));
    t.push_back(command(
        "trained_voice_list", A,
        [](const Call&) -> Reply {
            auto voices = train::trained_voice_list();
            if (!voices) return std::unexpected(voices.error());
            return vx::to_json_value(*voices);
        }));
    // Works only on folders recognised as trained voices; a saved reference voice is reported as
    // missing. The voice_library_delete row has no such restriction.
    t.push_back(command(
        "trained_voice_delete", A,
        [](const Call&, Str& name) -> Reply {
            if (auto r = train::trained_voice_delete(name); !r) return std::unexpected(r.error());
            return Json(nullptr);
        },
        req<Str>("name")));
    // Inside the lambda the parameter named tasks hides the tasks<...>() template. The descriptor
    // below stands outside the lambda, so it still means the template.
    t.push_back(command(
        "indextts_train_start", A,
        [](const Call&, IndexttsTrainState*& tasks, IndexttsTrainRequest& params) -> Reply {
            return indextts_train::indextts_train_start(*tasks, params);
        },
        tasks<IndexttsTrainState>(), req<IndexttsTrainRequest>("params")));
    // IndexTTS status goes through worker_task::status_reply, not the task_status used by the LoRA
    // and voice rows.
    t.push_back(command(
        "get_indextts_train_status", A,
        [](const Call&, IndexttsTrainState*& tasks, Str& id) -> Reply { return worker_task::status_reply(*tasks, id); },
        tasks<IndexttsTrainState>(), req<Str>("taskId")));
    t.push_back(command(
        "indextts_voice_list", A,
        [](const Call&) -> Reply {
            auto voices = indextts_train::indextts_voice_list();
            if (!voices) return std::unexpected(voices.error());
            return vx::to_json_value(*voices);
        }));
    t.push_back(command(
        "indextts_voice_delete", A,
        [](const Call&, Str& name) -> Reply {
            if (auto r = indextts_train::indextts_voice_delete(name); !r) return std::unexpected(r.error());
            return Json(nullptr);
        },
        req<Str>("name")));
    t.push_back(command(
        "voice_library_list", A,
        [](const Call&) -> Reply {
            auto voices = train::voice_library_list();
            if (!voices) return std::unexpected(voices.error());
            return vx::to_json_value(*voices);
        }));
    // Replies with the stored entry rather than null, so the caller learns the audio path inside
    // the library and the creation time without listing again.
    t.push_back(command(
        "voice_library_save", A,
        [](const Call&, VoiceLibrarySaveRequest& request) -> Reply {
            auto saved = train::voice_library_save(request);
            if (!saved) return std::unexpected(saved.error());
            return vx::to_json_value(*saved);
        },
        req<VoiceLibrarySaveRequest>("req")));
    // Removes a voice folder whether it is a saved recording or a trained voice, with the name
    // cleaned as in a save.
    t.push_back(command(
        "voice_library_delete", A,
        [](const Call&, Str& name) -> Reply {
            if (auto r = train::voice_library_delete(name); !r) return std::unexpected(r.error());
            return Json(nullptr);
        },
        req<Str>("name")));
    // Needs the kernel because the choice is written to its settings, the reference audio and the
    // reference text together. The reply is the chosen entry.
    t.push_back(command(
        "voice_library_set_default", A,
        [](const Call&, vx::kernel::Kernel* k, Str& name) -> Reply {
            auto chosen = train::voice_library_set_default(*k, name);
            if (!chosen) return std::unexpected(chosen.error());
            return vx::to_json_value(*chosen);
        },
        kernel_arg(), req<Str>("name")));
    return t;
}

}  // namespace vx::command
