// The folders and files that many subsystems share under the data home, and
// the small path helpers that go with them (run folder look-up, file-name-safe
// names, local time stamps, user path checks). No function here creates a
// folder: whoever writes into one creates it first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app {

std::filesystem::path output_dir();           // <data home>/output
// Where a path text given relative to the output folder lands (a flow
// package's path, exported or imported): paths::anchored in output_dir().
std::filesystem::path in_output_dir(const std::filesystem::path& path);
std::filesystem::path flow_output_dir();      // output/flow: run folders, graphs, uploads
std::filesystem::path flow_tmp_dir();         // output/flow/.tmp: ephemeral runs
std::filesystem::path uploads_dir();          // output/flow/uploads
std::filesystem::path graphs_dir();           // output/flow/graphs: saved graphs
std::filesystem::path voice_library_dir();    // output/voice_library
// The program's working folders lie under cache/, out of the output folder
// that the library and the studio's asset column list.
std::filesystem::path audio_utils_work_dir(); // cache/audio_utils_work: normalised WAV copies
std::filesystem::path transcribe_tmp_dir();   // cache/transcribe_tmp: a video's sound for transcription
// A trainer program: <data home>/target/release/examples/<name> (Linux
// executables carry no ".exe"); not checked for existence.
std::filesystem::path trainer_exe_path(const std::filesystem::path& data_home, std::string_view name);
std::filesystem::path train_lora_exe_path();  // the LoRA trainer "train_lora" of this data home
std::filesystem::path flow_train_exe_path();  // the voice trainer "flow_train" of this data home

// The run folder of an execution: flow_output_dir()/id, else flow_tmp_dir()/id,
// whichever is an existing folder first. An id that is not one plain name
// (empty, ".", "..", or holding "/", "\" or ":") finds nothing.
std::optional<std::filesystem::path> find_run_dir(std::string_view execution_id);

// A single safe file or folder name: every character that is not a Unicode
// letter or number, a space, "-" or "_" becomes "_"; spaces trimmed from the
// ends; "_" when nothing is left. Bytes that are not UTF-8 count as one "_" each.
std::string sanitize_name(std::string_view name);
// The folder name of a trained voice in voice_library_dir(): sanitize_name's
// rule, except that nothing left stays empty.
std::string sanitize_voice_name(std::string_view name);

// Local time now as "%Y-%m-%d %H:%M:%S".
std::string now_local_string();

// The absolute, lexically normalised path of an existing file or folder
// (links followed for the check) given as the user typed it; nothing for a
// blank text, an unreadable current folder or a path where nothing exists.
// A leading "\\?\" is dropped.
std::optional<std::filesystem::path> existing_abs_path(std::string_view text);

// True when the file name's extension (after its last ".", which is not the
// first character) is "wav" in any ASCII case.
bool is_wav_path(const std::filesystem::path& path);

}  // namespace vx::app
