// The download task: plan, keep the missing files, fetch each into its
// ".part" sibling (resumed by Range with If-Range, hashed on a second thread
// while it is written, synced and renamed into place), verify the digests,
// and report every step on "flow://model".
#include "vx/flow/downloads/downloads.h"

#include "vx/file.h"
#include "vx/file_lock.h"
#include "vx/flow/downloads/downloads_messages.h"
#include "vx/flow/downloads/sha256.h"
#include "vx/log.h"
#include "vx/models/readiness.h"
#include "vx/record.h"
#include "vx/shell/version.h"

#include <fmt/format.h>

#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vx::app::downloads {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using records::ModelDownloadProgress;

constexpr uint64_t kWriteBackStep = 16 << 20;

std::string sys_error(int err) { return std::system_category().message(err); }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void fsync_dir(const fs::path& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
}

// Hashes a file while it is written: a thread reads what the writer has
// published (`written`) back from the page cache, from byte 0, so a resumed
// prefix is hashed while the rest arrives.
class FollowingHasher {
public:
    FollowingHasher(const fs::path& file, uint64_t already) : written_(already) {
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~FollowingHasher() {
        finish();
        if (fd_ >= 0) ::close(fd_);
    }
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
        if (fd_ < 0) {
            result_ = std::unexpected(sys_error(errno));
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
                const ssize_t n = ::pread(fd_, block.data(), std::min<uint64_t>(block.size(), limit - pos), off_t(pos));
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

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t written_;
    bool done_ = false;
    std::expected<std::string, std::string> result_ = std::string();
    std::thread thread_;
};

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
    const records::ModelFile* entry_file(std::string_view target) const {
        for (const auto& f : entry_.files)
            if (f.target == target) return &f;
        return nullptr;
    }
    static std::optional<std::string> expected_digest(const records::ModelFile* f) {
        if (!f || !f->sha256) return std::nullopt;
        const auto& s = *f->sha256;
        if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
        return s;
    }

    AppHandle app_;
    fs::path root_;
    std::string id_;
    records::ModelEntry entry_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    DownloadParams params_;
    std::map<std::string, std::string> fetched_;  // target -> digest computed while streaming ("" none)
};

std::expected<void, Stop> Run::run() {
    auto plan = models::plan_model_download(entry_, root_);
    if (!plan) return std::unexpected(Stop{plan.error()});
    std::set<std::string> missing;
    for (const auto* f : models::missing_model_files(root_, entry_.files)) missing.insert(f->target);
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
        if (!fs::is_regular_file(final_path, ec)) continue;
        emit(file.target, 0, 0, 0, 0, "verifying");
        auto it = fetched_.find(file.target);
        std::expected<std::string, std::string> got;
        if (it != fetched_.end()) {
            got = it->second;
        } else {
            try {
                auto task = std::async(std::launch::async, [&] { return sha256_file(final_path); });
                got = task.get();
            } catch (const std::exception& e) {
                return std::unexpected(Stop{fmt::format(msg::kHashTaskFailed, e.what())});
            }
        }
        if (!got) return std::unexpected(Stop{got.error()});
        if (!same_digest(*got, *want)) {
            // A file this run fetched is removed so that it reads "missing";
            // one that was there before is only reported.
            if (it != fetched_.end()) {
                fs::path part = final_path;
                part += ".part";
                fs::remove(final_path, ec);
                fs::remove(part, ec);
                part += ".etag";
                fs::remove(part, ec);
            }
            return std::unexpected(Stop{fmt::format(msg::kDigestMismatch, file.target, *want, *got)});
        }
    }
    emit("", 0, 0, 0, 0, "done", fmt::format(msg::kFilesDone, kept.size()));
    return {};
}

std::expected<void, Stop> Run::fetch(const models::DownloadJob& job, uint64_t index, uint64_t count) {
    auto fail = [](std::string text) { return std::unexpected(Stop{std::move(text)}); };
    const fs::path final_path = models::model_target_path(root_, job.target);
    const fs::path dir = final_path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format(msg::kCreateDirFailed, dir.string(), ec.message()));
    // The folders exist now: the same check as the plan, at write time.
    if (auto again = models::plan_model_download(entry_, root_); !again) return fail(again.error());

    const std::string name = final_path.filename().empty() ? "download" : final_path.filename().string();
    const fs::path part = dir / (name + ".part");
    const fs::path validator_file = dir / (name + ".part.etag");
    auto lock = vx::lock_file(part, vx::LockWait::try_once);
    if (!lock) {
        if (lock.error() == std::errc::operation_would_block) return fail(fmt::format(msg::kPartInUse, job.target));
        return fail(fmt::format(msg::kOpenPartFailed, part.string(), lock.error().message()));
    }
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read, ec);

    const records::ModelFile* file = entry_file(job.target);
    const bool hash = expected_digest(file).has_value();
    bool from_zero = false;  // set when a resume must be dropped
    for (;;) {
        uint64_t part_size = from_zero ? 0 : fs::file_size(part, ec);
        if (ec) part_size = 0;
        http_client::Request req{.url = job.url};
        if (part_size > 0) {
            req.range = fmt::format("{}-", part_size);
            if (auto v = vx::read_file(validator_file); v && !v->empty()) req.headers.emplace_back("If-Range", *v);
        }

        std::optional<Stop> stopped;
        enum class Next { body, restart, complete } next = Next::body;
        std::unique_ptr<Fd> out;
        std::unique_ptr<FollowingHasher> hasher;
        uint64_t downloaded = 0, total = 0, queued = 0;
        Clock::time_point last_progress;

        http_client::Handlers handlers;
        handlers.cancelled = [&] { return cancelled(); };
        handlers.on_response = [&](const http_client::Response& r) {
            if (r.status == 416 && part_size > 0) {
                // A complete .part asked past its end: finish from it.
                auto range = r.header("Content-Range");
                if (range && *range == fmt::format("bytes */{}", part_size)) {
                    next = Next::complete;
                    downloaded = total = part_size;
                    return false;
                }
                fs::remove(part, ec);
                fs::remove(validator_file, ec);
            }
            if (r.status < 200 || r.status > 299) {
                stopped = Stop{fmt::format(msg::kHttpFailed, job.url, http_client::status_text(r.status))};
                return false;
            }
            const bool resumed = r.status == 206 && part_size > 0;
            if (resumed) {
                // Only a range that starts where the .part ends is appended.
                auto range = r.header("Content-Range");
                if (!range || !range->starts_with(fmt::format("bytes {}-", part_size))) {
                    next = Next::restart;
                    return false;
                }
            }
            const uint64_t offset = resumed ? part_size : 0;
            const auto length = r.content_length();
            total = length ? offset + *length : 0;
            downloaded = queued = offset;
            emit(job.target, index, count, downloaded, total, "start");
            const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (resumed ? O_APPEND : O_TRUNC);
            out = std::make_unique<Fd>(::open(part.c_str(), flags));
            if (out->fd < 0) {
                const std::string err = sys_error(errno);
                stopped = Stop{resumed ? fmt::format(msg::kOpenPartFailed, part.string(), err)
                                       : fmt::format(msg::kCreatePartFailed, part.string(), err)};
                return false;
            }
            // The validator a later resume sends in If-Range.
            std::string validator(r.header("ETag").value_or(r.header("Last-Modified").value_or("")));
            if (!resumed) {
                if (validator.empty()) fs::remove(validator_file, ec);
                else (void)vx::write_file_atomic(validator_file, validator);
            }
            if (hash) hasher = std::make_unique<FollowingHasher>(part, offset);
            last_progress = Clock::now();
            return true;
        };
        handlers.on_body = [&](std::string_view chunk) {
            if (cancelled()) {
                stopped = Stop{std::string(msg::kCancelled)};
                return false;
            }
            if (auto w = vx::write_all(out->fd, chunk); !w) {
                stopped = Stop{fmt::format(msg::kWriteFailed, part.string(), w.error().message())};
                return false;
            }
            downloaded += chunk.size();
            if (hasher) hasher->advance(downloaded);
            // Start the write-back of what has piled up, so that the fsync
            // before the rename has little left to do.
            if (downloaded - queued >= kWriteBackStep) {
                ::sync_file_range(out->fd, off_t(queued), off_t(downloaded - queued), SYNC_FILE_RANGE_WRITE);
                queued = downloaded;
            }
            if (Clock::now() - last_progress >= params_.progress_interval) {
                emit(job.target, index, count, downloaded, total, "progress");
                last_progress = Clock::now();
            }
            return true;
        };

        auto result = http_client::perform(req, handlers, params_.http);
        if (!result) {
            using K = http_client::Failure::Kind;
            switch (result.error().kind) {
                case K::request:
                    return fail(fmt::format(msg::kRequestFailed, job.url, result.error().text));
                case K::read:
                    return fail(fmt::format(msg::kReadStreamFailed, job.target, result.error().text));
                case K::stalled:
                    return fail(fmt::format(msg::kStalled, job.target,
                                            std::chrono::duration_cast<std::chrono::seconds>(params_.http.stall_limit)
                                                .count()));
                case K::cancelled:
                    return fail(std::string(msg::kCancelled));
                case K::stopped:
                    break;
            }
        }
        if (stopped) return fail(std::move(stopped->text));
        if (next == Next::restart) {
            fs::resize_file(part, 0, ec);
            fs::remove(validator_file, ec);
            from_zero = true;
            continue;
        }
        if (next == Next::complete) {
            if (hash) hasher = std::make_unique<FollowingHasher>(part, part_size);
        } else {
            if (::fsync(out->fd) != 0) return fail(fmt::format(msg::kFlushFailed, part.string(), sys_error(errno)));
            out.reset();
            if (total != 0 && downloaded != total)
                return fail(fmt::format(msg::kIncomplete, job.target, downloaded, total));
        }
        if (hasher) {
            auto digest = hasher->finish();
            if (!digest) return fail(digest.error());
            fetched_[job.target] = *digest;
        } else {
            fetched_[job.target] = std::string();
        }
        fs::rename(part, final_path, ec);
        if (ec) return fail(fmt::format(msg::kRenameFailed, final_path.string(), ec.message()));
        fsync_dir(dir);
        fs::remove(validator_file, ec);
        emit(job.target, index, count, downloaded, total, "file_done");
        return {};
    }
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
