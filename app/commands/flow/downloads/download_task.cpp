// The download task: plan, keep the missing files, fetch each into its
// ".part" sibling (the resumable fetch of vx/http_client/part_fetch.h, held
// to the file's declared size, else to a bound from the entry's size_mb, and
// hashed on a second thread while it is written), and report every step on
// "flow://model". A fetched file takes its final name only once its digest
// matches, and its verification record (vx/models/readiness.h) is written
// beside it then. A file that is in place but that no record vouches for
// (put there by hand, or by a build that renamed before it verified) is
// hashed once before the plan is made: a match is recorded and not fetched,
// a mismatch is fetched again.
#include "vx/flow/downloads/downloads.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/flow/downloads/downloads_messages.h"
#include "vx/flow/downloads/sha256.h"
#include "vx/http_client/part_fetch.h"
#include "vx/log.h"
#include "vx/models/readiness.h"
#include "vx/record.h"
#include "vx/shell/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vx::app::downloads {
namespace {

namespace fs = std::filesystem;
using records::ModelDownloadProgress;

std::string sys_error(int err) { return std::system_category().message(err); }

// Hashes a file while it is written: a thread reads what the writer has
// published (`written`) back from the page cache, from byte 0, so a resumed
// prefix is hashed while the rest arrives.
class FollowingHasher {
public:
    // A regular file only: whatever stands at the name, a FIFO never holds the task.
    FollowingHasher(const fs::path& file, uint64_t already) : fd_(vx::open_regular(file)), written_(already) {
        thread_ = std::thread([this] { run(); });
    }
    ~FollowingHasher() { finish(); }
    void advance(uint64_t written) {
        {
            std::lock_guard lock(mutex_);
            written_ = written;
        }
        cv_.notify_one();
    }
    // The digest of the first `written` bytes, or the read failure.
    std::expected<std::string, std::string> finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    void run() {
        if (!fd_) {
            result_ = std::unexpected(fd_.error().message());
            return;
        }
        Sha256 sha;
        std::vector<char> block(1 << 20);
        uint64_t pos = 0;
        for (;;) {
            uint64_t limit;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return done_ || written_ > pos; });
                limit = written_;
                if (limit <= pos && done_) break;
            }
            while (pos < limit) {
                const ssize_t n = ::pread(fd_->fd.get(), block.data(), std::min<uint64_t>(block.size(), limit - pos), off_t(pos));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    result_ = std::unexpected(
                        fmt::format(msg::kReadFailed, n < 0 ? sys_error(errno) : std::string("EOF")));
                    return;
                }
                sha.update(std::string_view(block.data(), size_t(n)));
                pos += uint64_t(n);
            }
        }
        result_ = sha.finish();
    }

    std::expected<vx::RegularFile, std::error_code> fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t written_;
    bool done_ = false;
    std::expected<std::string, std::string> result_ = std::string();
    std::thread thread_;
};

// The most a file of `entry` without a declared size may have: the entry's
// whole estimate, a quarter and at least 16 MiB more (estimates are rounded
// and catalogues age); 0, no bound, when the entry gives none.
uint64_t size_bound(const records::ModelEntry& entry) {
    constexpr uint64_t kMiB = 1 << 20;
    if (entry.size_mb == 0 || entry.size_mb > UINT64_MAX / 2 / kMiB) return 0;
    const uint64_t estimate = entry.size_mb * kMiB;
    return estimate + std::max(estimate / 4, 16 * kMiB);
}

// The failure text that ends a run.
struct Stop {
    std::string text;
};

class Run {
public:
    Run(AppHandle app, fs::path root, std::string id, records::ModelEntry entry,
        std::shared_ptr<std::atomic<bool>> cancel, DownloadParams params)
        : app_(app), root_(std::move(root)), id_(std::move(id)), entry_(std::move(entry)),
          cancel_(std::move(cancel)), params_(std::move(params)) {}

    std::expected<void, Stop> run();

    void emit(std::string target, uint64_t index, uint64_t count, uint64_t downloaded, uint64_t total,
              std::string_view phase, std::optional<std::string> message = std::nullopt) const {
        app_.emit(kModelEvent, vx::to_json_value(ModelDownloadProgress{id_, std::move(target), index, count,
                                                                        downloaded, total, std::string(phase),
                                                                        std::move(message)}));
    }
    bool cancelled() const { return cancel_->load(); }

private:
    std::expected<void, Stop> fetch(const models::DownloadJob& job, uint64_t index, uint64_t count);
    std::expected<bool, Stop> verify_in_place(const records::ModelFile& file);
    std::expected<std::string, Stop> digest_of(const fs::path& file) const;
    const records::ModelFile* entry_file(std::string_view target) const {
        for (const auto& f : entry_.files)
            if (f.target == target) return &f;
        return nullptr;
    }
    static std::optional<std::string> expected_digest(const records::ModelFile* f) {
        return f ? models::expected_digest(*f) : std::nullopt;
    }

    AppHandle app_;
    fs::path root_;
    std::string id_;
    records::ModelEntry entry_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    DownloadParams params_;
    std::map<std::string, std::string> fetched_;  // target -> digest computed while streaming ("" none)
    std::set<std::string> checked_;               // in place, verified before the plan
    std::map<std::string, std::string> wrong_;    // target -> the other digest found in place
};

std::expected<std::string, Stop> Run::digest_of(const fs::path& file) const {
    try {
        auto task = std::async(std::launch::async, [&] { return sha256_file(file); });
        auto got = task.get();
        if (!got) return std::unexpected(Stop{got.error()});
        return *got;
    } catch (const std::exception& e) {
        return std::unexpected(Stop{fmt::format(msg::kHashTaskFailed, e.what())});
    }
}

// A file in place that nothing vouches for yet: true when its digest is the
// entry's (now recorded), false when it is another file and must be fetched.
std::expected<bool, Stop> Run::verify_in_place(const records::ModelFile& file) {
    if (!models::model_file_unverified(root_, file)) return false;
    const fs::path path = models::model_target_path(root_, file.target);
    const std::string want = *models::expected_digest(file);
    emit(file.target, 0, 0, 0, 0, "verifying");
    auto got = digest_of(path);
    if (!got) return std::unexpected(got.error());
    if (!same_digest(*got, want)) {
        VX_WARN("vexlume::downloads", "{} in place has sha256 {}, not {}: fetched again", file.target, *got, want);
        wrong_[file.target] = *got;
        return false;
    }
    if (auto r = models::record_verified_file(path, *got); !r)
        return std::unexpected(Stop{fmt::format(msg::kRecordFailed, file.target, r.error())});
    checked_.insert(file.target);
    return true;
}

std::expected<void, Stop> Run::run() {
    auto plan = models::plan_model_download(entry_, root_);
    if (!plan) return std::unexpected(Stop{plan.error()});
    std::set<std::string> missing;
    for (const auto* f : models::missing_model_files(root_, entry_.files)) {
        auto verified = verify_in_place(*f);
        if (!verified) return std::unexpected(verified.error());
        if (!*verified) missing.insert(f->target);
    }
    std::vector<models::DownloadJob> kept;
    for (auto& job : *plan) {
        // Files the sources name beyond the entry's (token files the worker
        // needs) are fetched when absent; readiness never looks at them.
        std::error_code ec;
        const bool wanted = entry_file(job.target)
                                ? missing.contains(job.target)
                                : !fs::is_regular_file(models::model_target_path(root_, job.target), ec);
        if (wanted) kept.push_back(std::move(job));
    }
    if (kept.empty()) {
        // A wrong file that no source fetches stays wrong: reported, never "in place".
        if (!wrong_.empty()) {
            const auto& [target, got] = *wrong_.begin();
            return std::unexpected(
                Stop{fmt::format(msg::kDigestMismatch, target, *expected_digest(entry_file(target)), got)});
        }
        emit("", 0, 0, 0, 0, "done", std::string(msg::kAllPresent));
        return {};
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        if (cancelled()) return std::unexpected(Stop{std::string(msg::kCancelled)});
        if (auto r = fetch(kept[i], i + 1, kept.size()); !r) return r;
    }
    for (const auto& file : entry_.files) {
        auto want = expected_digest(&file);
        if (!want) continue;
        const fs::path final_path = models::model_target_path(root_, file.target);
        std::error_code ec;
        if (!fs::is_regular_file(final_path, ec) || checked_.contains(file.target)) continue;
        emit(file.target, 0, 0, 0, 0, "verifying");
        std::expected<std::string, Stop> got;
        if (auto it = fetched_.find(file.target); it != fetched_.end()) got = it->second;
        else if (auto w = wrong_.find(file.target); w != wrong_.end()) got = w->second;
        else if (models::model_file_present(root_, file)) got = *want;  // its record vouches for it
        else got = digest_of(final_path);
        if (!got) return std::unexpected(got.error());
        // Only a file that was there before the run can differ here: it is reported.
        if (!same_digest(*got, *want))
            return std::unexpected(Stop{fmt::format(msg::kDigestMismatch, file.target, *want, *got)});
    }
    emit("", 0, 0, 0, 0, "done", fmt::format(msg::kFilesDone, kept.size()));
    return {};
}

std::expected<void, Stop> Run::fetch(const models::DownloadJob& job, uint64_t index, uint64_t count) {
    const fs::path final_path = models::model_target_path(root_, job.target);
    const fs::path dir = final_path.parent_path();
    const auto work =
        models::download_working_files(dir / (final_path.has_filename() ? final_path.filename() : fs::path("download")));
    const http_client::PartFetch fetch{
        .url = job.url,
        .target = final_path,
        .part = work.part,
        .validator = work.validator,
        .expected_size = entry_file(job.target) ? entry_file(job.target)->bytes : 0,
        .max_size = size_bound(entry_),
        .lock = true,
        .mode = 0644,
        .http = params_.http,
        .progress_interval = params_.progress_interval,
        .texts = {job.target, job.target, msg::kCancelled, msg::kStalled, msg::kIncomplete, msg::kOversized,
                  msg::kBeyondBound}};
    const auto want = expected_digest(entry_file(job.target));
    const bool hash = want.has_value();
    std::unique_ptr<FollowingHasher> hasher;

    http_client::PartEvents events;
    events.cancelled = [&] { return cancelled(); };
    events.prepare = [&]() -> std::expected<void, std::string> {
        std::error_code ec;
        vx::paths::create_dirs(dir, ec);
        if (ec) return std::unexpected(fmt::format(msg::kCreateDirFailed, dir.string(), ec.message()));
        // The folders exist now: the same check as the plan, at write time.
        if (auto again = models::plan_model_download(entry_, root_); !again) return std::unexpected(again.error());
        return {};
    };
    events.start = [&](uint64_t downloaded, uint64_t total) { emit(job.target, index, count, downloaded, total, "start"); };
    events.progress = [&](uint64_t downloaded, uint64_t total) {
        emit(job.target, index, count, downloaded, total, "progress");
    };
    events.opened = [&](uint64_t offset) {
        if (hash) hasher = std::make_unique<FollowingHasher>(fetch.part, offset);
    };
    events.written = [&](uint64_t written) {
        if (hasher) hasher->advance(written);
    };
    // Before the rename: a .part whose digest differs is wrong bytes, removed.
    events.complete = [&](uint64_t size, bool from_part) -> std::expected<void, http_client::PartFailure> {
        using Kind = http_client::PartFailure::Kind;
        if (from_part && hash) hasher = std::make_unique<FollowingHasher>(fetch.part, size);
        if (!hasher) {
            fetched_[job.target] = std::string();
            return {};
        }
        auto digest = hasher->finish();
        if (!digest) return std::unexpected(http_client::PartFailure{Kind::file, digest.error()});
        if (!same_digest(*digest, *want))
            return std::unexpected(
                http_client::PartFailure{Kind::corrupt, fmt::format(msg::kDigestMismatch, job.target, *want, *digest)});
        fetched_[job.target] = *digest;
        return {};
    };
    auto done = http_client::fetch_to_part(fetch, events);
    if (!done) return std::unexpected(Stop{std::move(done.error().text)});
    if (hash) {
        if (auto r = models::record_verified_file(final_path, fetched_[job.target]); !r)
            return std::unexpected(Stop{fmt::format(msg::kRecordFailed, job.target, r.error())});
    }
    emit(job.target, index, count, done->downloaded, done->total, "file_done");
    return {};
}

}  // namespace

DownloadParams default_download_params() {
    DownloadParams p;
    p.http.user_agent = fmt::format("vexlume/{}", kVersion);
    return p;
}

void download_model_task(AppHandle app, std::shared_ptr<DownloadTable> registry, fs::path root, std::string model_id,
                         records::ModelEntry entry, std::shared_ptr<std::atomic<bool>> cancel, DownloadParams params) {
    Run run(app, std::move(root), model_id, std::move(entry), cancel, std::move(params));
    std::expected<void, Stop> outcome;
    try {
        outcome = run.run();
    } catch (const std::exception& e) {
        outcome = std::unexpected(Stop{e.what()});
    }
    if (!outcome) {
        VX_WARN("vexlume::downloads", "download of {} ended: {}", model_id, outcome.error().text);
        run.emit("", 0, 0, 0, 0, run.cancelled() ? "cancelled" : "error", outcome.error().text);
    }
    std::lock_guard lock(registry->mutex);
    registry->running.erase(model_id);
}

}  // namespace vx::app::downloads
