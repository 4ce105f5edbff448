// File presence, readiness and the model files fingerprint, read from file
// metadata (one stat per file, links followed) and, for a file with a digest,
// the small verification record beside it; model contents are never read
// here and hashes are left to the download task.
#include "vx/models/readiness.h"

#include "vx/ascii.h"
#include "vx/file.h"
#include "vx/http_client/part_fetch.h"
#include "vx/models/manifest.h"
#include "vx/models/models_messages.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace vx::models {

namespace fs = std::filesystem;

namespace {

struct FileMeta {
    bool regular = false;
    uint64_t size = 0;
    uint64_t mtime = 0;  // whole seconds since the epoch, 0 when earlier
    int64_t mtime_ns = 0;
};

std::optional<FileMeta> path_meta(const fs::path& p) {
    struct ::stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    FileMeta m;
    m.regular = S_ISREG(st.st_mode);
    m.size = static_cast<uint64_t>(st.st_size);
    m.mtime = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
    m.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return m;
}

bool record_vouches(const fs::path& file, const FileMeta& meta, std::string_view digest) {
    // A record is a line of JSON; anything larger is not one of ours.
    auto text = vx::read_file(verification_record_path(file), 4096);
    if (!text) return false;
    auto rec = vx::from_json_text<VerifiedFile>(*text);
    return rec && rec->bytes == meta.size && rec->mtime_ns == meta.mtime_ns && vx::iequals_ascii(rec->sha256, digest);
}

// Metadata of the target, links followed; nothing when it cannot be read or
// the target would leave the root.
std::optional<FileMeta> target_meta(const fs::path& root, std::string_view target) {
    if (path_leaves_root(target)) return std::nullopt;
    return path_meta(model_target_path(root, target));
}

}  // namespace

bool path_leaves_root(std::string_view relative) {
    if (relative.empty()) return false;
    if (relative.front() == '/' || relative.front() == '\\') return true;
    size_t start = 0;
    bool first = true;
    while (start <= relative.size()) {
        size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        if (part == "..") return true;
        // A drive prefix such as "C:".
        if (first && part.size() == 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
            return true;
        first = false;
        start = end + 1;
    }
    return false;
}

fs::path model_target_path(const fs::path& root, std::string_view target) {
    // Targets are written with '/', which is also the separator here.
    return root / fs::path(std::string(target));
}

std::optional<std::string> expected_digest(const ModelFile& file) {
    if (!file.sha256 || file.sha256->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return *file.sha256;
}

fs::path verification_record_path(const fs::path& file) {
    fs::path p = file;
    p += ".verified";
    return p;
}

DownloadWorkingFiles download_working_files(const fs::path& file) {
    auto [part, validator] = http_client::part_files(file);
    return {std::move(part), std::move(validator), verification_record_path(file)};
}

std::expected<void, std::string> record_verified_file(const fs::path& file, std::string_view digest) {
    auto meta = path_meta(file);
    if (!meta) return std::unexpected(vx::read_failure_text(file, std::error_code(errno, std::system_category()), SIZE_MAX));
    const VerifiedFile rec{std::string(digest), meta->size, meta->mtime_ns};
    const fs::path record = verification_record_path(file);
    // A FIFO, a device or a folder there is no record of ours: it is moved
    // aside (kept, under a hidden name) so that the file's record can be written.
    std::error_code ec;
    if (vx::unreplaceable_target(record) && !fs::is_symlink(fs::symlink_status(record, ec))) {
        fs::rename(record, vx::unique_sibling(record, ".set-aside"), ec);
        if (ec) return std::unexpected(vx::write_failure_text(record, ec));
    }
    if (auto w = vx::write_file_atomic(record, vx::to_json_text(rec) + "\n"); !w)
        return std::unexpected(vx::write_failure_text(record, w.error()));
    return {};
}

namespace {
enum class FileState { absent, unverified, present };

FileState file_state(const fs::path& root, const ModelFile& file) {
    auto meta = target_meta(root, file.target);
    if (!meta || !meta->regular) return FileState::absent;
    if (file.bytes != 0 && meta->size != file.bytes) return FileState::absent;
    if (auto want = expected_digest(file))
        return record_vouches(model_target_path(root, file.target), *meta, *want) ? FileState::present
                                                                                   : FileState::unverified;
    return FileState::present;
}
}  // namespace

bool model_file_present(const fs::path& root, const ModelFile& file) {
    return file_state(root, file) == FileState::present;
}

bool model_file_unverified(const fs::path& root, const ModelFile& file) {
    return file_state(root, file) == FileState::unverified;
}

std::vector<const ModelFile*> missing_model_files(const fs::path& root, std::span<const ModelFile> files) {
    std::vector<const ModelFile*> out;
    for (const auto& f : files)
        if (!model_file_present(root, f)) out.push_back(&f);
    return out;
}

std::vector<bool> model_files_presence(const fs::path& root, const ModelEntry& entry) {
    std::vector<bool> out;
    out.reserve(entry.files.size());
    for (const auto& f : entry.files) out.push_back(model_file_present(root, f));
    return out;
}

ModelReadiness model_entry_readiness(const fs::path& root, const ModelEntry& entry) {
    const size_t missing = missing_model_files(root, entry.files).size();
    return records::model_readiness(entry.files.size() - missing, entry.files.size());
}

fs::path indextts_base_model_dir(const fs::path& models_root) { return models_root / "index-tts" / "checkpoints_25"; }

std::optional<std::string> indextts_base_model_missing(const fs::path& models_root) {
    const fs::path base = indextts_base_model_dir(models_root);
    std::error_code ec;
    if (fs::is_directory(base / "onnx_25", ec) && fs::exists(base / "gpt.pth", ec)) return std::nullopt;
    return fmt::format(msg::kIndexttsBaseModelMissing, vx::utf8::lossy(base.string()));
}

std::optional<std::string> node_model_gap(std::string_view type_key, std::string_view model_id,
                                          const fs::path& models_root) {
    if (type_key == "train:indextts.train" && model_id == "indextts25") return indextts_base_model_missing(models_root);
    return std::nullopt;
}

std::string model_files_fingerprint(std::span<const ModelEntry> entries, const fs::path& root,
                                    std::span<const std::string> ids) {
    std::vector<std::string> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string out;
    for (const auto& id : sorted) {
        const ModelEntry* entry = find_model(entries, id);
        if (entry == nullptr) {
            out += id;
            out += "?;";
            continue;
        }
        out += id;
        out += '=';
        for (const auto& f : entry->files) {
            if (auto m = target_meta(root, f.target)) out += fmt::format("{},{};", m->size, m->mtime);
            else out += "missing;";
        }
    }
    return out;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(DownloadJob)
VX_RECORD_INSTANTIATE(VerifiedFile)

}  // namespace vx::models
