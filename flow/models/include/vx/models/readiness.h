// Model files on disk and their downloads: whether each file of an entry is
// in place (metadata, and for a file with a digest the record of its
// verification; never contents or hashes), the readiness of an entry, what a
// node needs beyond an entry's files (the IndexTTS base model whole), the
// fingerprint of the files of a set of models that node cache keys carry, and
// the download jobs of a model's sources. Fetching and hashing are not here.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/model_records.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::models {

using records::ModelEntry;
using records::ModelFile;
using records::ModelReadiness;
using records::ModelSource;

// One file to fetch: `target` is relative to the models root, '/'-separated,
// built exactly like a ModelFile target.
struct DownloadJob {
    std::string url;
    std::string target;
    bool operator==(const DownloadJob&) const = default;
};
VX_RECORD(DownloadJob,
    vx::field("url", &DownloadJob::url),
    vx::field("target", &DownloadJob::target))
VX_RECORD_EXTERN(DownloadJob)

// Default endpoints of the two repository kinds.
inline constexpr std::string_view kHuggingfaceHub = "https://huggingface.co";
inline constexpr std::string_view kModelscopeApi = "https://www.modelscope.cn/api/v1/models";

// True when a '/'-separated relative path would leave the folder it is
// joined to: absolute, a drive or root prefix, or a ".." component ('\' is
// treated as a separator too, so such paths are refused on every platform).
bool path_leaves_root(std::string_view relative);

// The local path of a target: the root joined with the target's components.
std::filesystem::path model_target_path(const std::filesystem::path& root, std::string_view target);

// The digest a file must have: its "sha256" unless absent or blank.
std::optional<std::string> expected_digest(const ModelFile& file);

// A file with a digest counts only once its digest has been checked: the
// record "<file>.verified" beside it says which digest the file had at which
// size and modification time (nanoseconds), so a file changed since, or one
// put there unchecked (by hand, or by a build that renamed before it
// verified), is not vouched for and a verified one is not hashed again.
struct VerifiedFile {
    std::string sha256;
    uint64_t bytes = 0;
    int64_t mtime_ns = 0;
};
VX_RECORD(VerifiedFile,
    vx::field("sha256", &VerifiedFile::sha256),
    vx::field("bytes", &VerifiedFile::bytes),
    vx::field("mtime_ns", &VerifiedFile::mtime_ns))
VX_RECORD_EXTERN(VerifiedFile)

std::filesystem::path verification_record_path(const std::filesystem::path& file);

// The files the download of the model file `file` writes beside it: the
// fetch's ".part" and validator (http_client::part_files) and the
// verification record.
struct DownloadWorkingFiles {
    std::filesystem::path part, validator, record;
};
DownloadWorkingFiles download_working_files(const std::filesystem::path& file);
// Records that `file`, as it is now (links followed), has `digest`. A FIFO, a
// device or a folder at the record's name is moved aside under a hidden name
// first. The failure names the file it is about and the cause.
std::expected<void, std::string> record_verified_file(const std::filesystem::path& file, std::string_view digest);

// Whether a file is in place: a regular file (links followed) at its target,
// of exactly "bytes" bytes when that is not 0 and, when it has a digest,
// verified as having it. A target that would leave the root is never in
// place.
bool model_file_present(const std::filesystem::path& root, const ModelFile& file);
// Whether a file is where and as large as it should be but not in place only
// because nothing vouches for its digest yet: hashing it decides.
bool model_file_unverified(const std::filesystem::path& root, const ModelFile& file);
// The files not in place, in manifest order (pointers into `files`).
std::vector<const ModelFile*> missing_model_files(const std::filesystem::path& root,
                                                  std::span<const ModelFile> files);
// Presence of each file of the entry, in manifest order.
std::vector<bool> model_files_presence(const std::filesystem::path& root, const ModelEntry& entry);
// "ready" with no files or none missing, "missing" with all missing, else
// "partial".
ModelReadiness model_entry_readiness(const std::filesystem::path& root, const ModelEntry& entry);

// The base model IndexTTS fine-tuning starts from: index-tts/checkpoints_25
// in the models folder. The trainer reads its "onnx_25/" folder and
// "gpt.pth"; while either is missing, the trainer's refusal "未找到 IndexTTS
// 基础模型: {}（需要 onnx_25/ 与 gpt.pth）", else nothing.
std::filesystem::path indextts_base_model_dir(const std::filesystem::path& models_root);
std::optional<std::string> indextts_base_model_missing(const std::filesystem::path& models_root);

// What a node type needs of a model beyond the entry's files, while it is
// not in place: the IndexTTS trainer's base model ("train:indextts.train"
// with "indextts25"), indextts_base_model_missing. Nothing otherwise.
std::optional<std::string> node_model_gap(std::string_view type_key, std::string_view model_id,
                                          const std::filesystem::path& models_root);

// The fingerprint of the files of `ids` (sorted by bytes, repeats dropped):
// "{id}=" then "{size},{mtime};" or "missing;" per file for known ids,
// "{id}?;" for unknown ones. Empty for no ids.
std::string model_files_fingerprint(std::span<const ModelEntry> entries,
                                    const std::filesystem::path& root,
                                    std::span<const std::string> ids);

// The base URL of a repository source: its host without trailing '/', or the
// default endpoint of its kind.
std::string source_host(const ModelSource& source);
// The jobs of one source in the order of its files or urls, or the reason it
// cannot be planned.
std::expected<std::vector<DownloadJob>, std::string> source_download_jobs(const ModelSource& source);
// The jobs of all sources of the entry, in source order; the first faulty
// source fails the whole plan. No sources: an empty plan.
std::expected<std::vector<DownloadJob>, std::string> plan_model_download(const ModelEntry& entry);
// The same, also refusing a job whose target, once the existing folders under
// `root` are resolved (links followed), would lie outside `root`. The check
// the download task makes before it writes anything.
std::expected<std::vector<DownloadJob>, std::string> plan_model_download(
    const ModelEntry& entry, const std::filesystem::path& root);

}  // namespace vx::models
