// The resumable download of vx/http_client/part_fetch.h.
#include "vx/http_client/part_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "vx/file.h"
#include "vx/file_lock.h"
#include "vx/http_client/part_fetch_messages.h"

namespace vx::http_client {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = PartFailure::Kind;

// Writes that have piled up this far are started towards the disk, so that
// the flush before the rename has little left to do.
constexpr uint64_t kWriteBackStep = 16 << 20;
// An ETag or Last-Modified is a short header value; more is not one.
constexpr size_t kMaxValidatorBytes = 4096;

std::unexpected<PartFailure> fail(Kind kind, std::string text) {
    return std::unexpected(PartFailure{kind, std::move(text)});
}

bool http_source(std::string_view url) {
    if (url.find("://") == std::string_view::npos) return true;  // the client assumes http
    const auto scheme = url_scheme(url);
    return scheme == "http" || scheme == "https";
}

// The whole size a Content-Range states ("bytes a-b/N"), when it states one.
std::optional<uint64_t> range_whole(const Response& r) {
    const auto v = r.header("Content-Range");
    if (!v) return std::nullopt;
    const size_t slash = v->rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    uint64_t n = 0;
    const char* end = v->data() + v->size();
    auto [ptr, ec] = std::from_chars(v->data() + slash + 1, end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

// The most bytes the file may have: its declared size, else the caller's
// bound; 0 when neither is known.
uint64_t size_limit(const PartFetch& fetch) {
    return fetch.expected_size != 0 ? fetch.expected_size : fetch.max_size;
}

// The failure of a transfer that ended early, or none when a handler stopped it.
std::optional<PartFailure> transfer_failure(const Failure& f, const PartFetch& fetch) {
    switch (f.kind) {
        case Failure::Kind::request:
            return PartFailure{Kind::request, fmt::format(msg::kRequestFailed, fetch.url, f.text)};
        case Failure::Kind::read:
            return PartFailure{Kind::read, fmt::format(msg::kReadStreamFailed, fetch.texts.stream, f.text)};
        case Failure::Kind::stalled:
            return PartFailure{
                Kind::stalled,
                fmt::format(fmt::runtime(fetch.texts.stalled), fetch.texts.subject,
                            std::chrono::duration_cast<std::chrono::seconds>(fetch.http.stall_limit).count())};
        case Failure::Kind::cancelled:
            return PartFailure{Kind::cancelled, std::string(fetch.texts.cancelled)};
        case Failure::Kind::stopped:
            break;
    }
    return std::nullopt;
}

// One request for the .part, which holds `offset` bytes.
class Attempt {
public:
    enum class End { done, restart, complete };

    Attempt(const PartFetch& fetch, const PartEvents& events, uint64_t offset, FileLock& lock)
        : fetch_(fetch), events_(events), offset_(offset), lock_(lock) {}

    std::expected<End, PartFailure> run() {
        Request req{.url = fetch_.url};
        if (offset_ > 0) {
            req.range = fmt::format("{}-", offset_);
            if (fetch_.validator)
                if (auto v = vx::read_file(*fetch_.validator, kMaxValidatorBytes); v && !v->empty())
                    req.headers.emplace_back("If-Range", *v);
        }
        Handlers handlers;
        handlers.cancelled = [&] { return cancelled(); };
        handlers.on_response = [&](const Response& r) { return on_response(r); };
        handlers.on_body = [&](std::string_view chunk) { return on_body(chunk); };
        auto result = perform(req, handlers, fetch_.http);
        if (!result)
            if (auto f = transfer_failure(result.error(), fetch_)) return std::unexpected(std::move(*f));
        if (failure_) return std::unexpected(std::move(*failure_));
        if (end_ != End::done) return end_;
        if (auto s = out_.get() < 0 ? std::expected<void, std::error_code>() : vx::sync_fd(out_.get()); !s)
            return fail(Kind::file, fmt::format(msg::kFlushFailed, fetch_.part.string(), s.error().message()));
        out_.close();
        if (total_ != 0 && downloaded_ != total_) return incomplete(downloaded_, total_);
        return End::done;
    }

    std::unexpected<PartFailure> incomplete(uint64_t got, uint64_t stated) const {
        return fail(Kind::incomplete,
                    fmt::format(fmt::runtime(fetch_.texts.incomplete), fetch_.texts.subject, got, stated));
    }

    uint64_t downloaded() const { return downloaded_; }
    uint64_t total() const { return total_; }

private:
    bool cancelled() const { return events_.cancelled && events_.cancelled(); }
    bool stop(Kind kind, std::string text) {
        failure_ = PartFailure{kind, std::move(text)};
        return false;
    }
    // Past the declared size: the source serves some other file; past the
    // bound of a file without one, nothing the caller expects.
    bool oversized(uint64_t given) {
        const bool declared = fetch_.expected_size != 0;
        return stop(Kind::oversized,
                    fmt::format(fmt::runtime(declared ? fetch_.texts.oversized : fetch_.texts.beyond_bound),
                                fetch_.texts.subject, declared ? fetch_.expected_size : fetch_.max_size, given));
    }
    void measure_space() {
        if (struct statvfs v {}; ::fstatvfs(out_.get(), &v) == 0) space_ = uint64_t(v.f_bavail) * v.f_frsize;
    }
    // More than the disk holds: nothing past what this attempt began with is kept.
    bool no_space(uint64_t need) {
        if (out_.get() >= 0) (void)::ftruncate(out_.get(), off_t(from_));
        return stop(Kind::no_space, fmt::format(msg::kNoSpace, fetch_.part.string(), need, space_));
    }
    // The .part is taken against other writers as its body begins (one that
    // existed was taken before the request).
    bool take_part() {
        if (!fetch_.lock || lock_.held()) return true;
        auto held = vx::lock_file(fetch_.part, vx::LockWait::try_once);
        if (!held) {
            if (held.error() == std::errc::operation_would_block)
                return stop(Kind::in_use, fmt::format(msg::kPartInUse, fetch_.texts.subject));
            return stop(Kind::file, fmt::format(msg::kCreatePartFailed, fetch_.part.string(), held.error().message()));
        }
        lock_ = std::move(*held);
        std::error_code ec;
        fs::permissions(fetch_.part, fs::perms(fetch_.mode), ec);
        return true;
    }
    void forget_validator() const {
        std::error_code ec;
        if (fetch_.validator) fs::remove(*fetch_.validator, ec);
    }

    bool on_response(const Response& r) {
        std::error_code ec;
        if (r.status == 416 && offset_ > 0) {
            // A complete .part asked past its end: finish from it; any other
            // 416 drops it.
            if (r.header("Content-Range") == fmt::format("bytes */{}", offset_)) {
                end_ = End::complete;
                downloaded_ = total_ = offset_;
                return false;
            }
            fs::remove(fetch_.part, ec);
            forget_validator();
        }
        if (r.status < 200 || r.status > 299)
            return stop(Kind::http_status, fmt::format(msg::kHttpFailed, fetch_.url, status_text(r.status)));
        const bool resumed = r.status == 206 && offset_ > 0;
        // Only a range that starts where the .part ends is appended.
        if (resumed && !r.header("Content-Range").value_or("").starts_with(fmt::format("bytes {}-", offset_))) {
            end_ = End::restart;
            return false;
        }
        const uint64_t from = from_ = resumed ? offset_ : 0;
        const auto length = r.content_length();
        total_ = length ? from + *length : 0;
        const uint64_t promised = std::max(total_, range_whole(r).value_or(0));
        if (const uint64_t limit = size_limit(fetch_); limit != 0 && promised > limit) return oversized(promised);
        if (!take_part()) return false;
        downloaded_ = queued_ = from;
        if (events_.start) events_.start(downloaded_, total_);
        // Opened without blocking and looked at before the first write: a FIFO
        // put there since the start would hold the writer once its buffer fills.
        auto opened = vx::open_no_follow(
            fetch_.part, (resumed ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC) | O_NONBLOCK, fetch_.mode);
        if (!opened) {
            const std::string part = fetch_.part.string(), err = opened.error().message();
            return stop(Kind::file, resumed ? fmt::format(msg::kOpenPartFailed, part, err)
                                            : fmt::format(msg::kCreatePartFailed, part, err));
        }
        if (struct stat st {}; ::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode))
            return stop(Kind::not_plain, fmt::format(msg::kOpenPartFailed, fetch_.part.string(), msg::kNotPlainFile));
        out_ = std::move(*opened);
        if (fetch_.validator && !resumed) {
            const std::string v(r.header("ETag").value_or(r.header("Last-Modified").value_or("")));
            if (v.empty()) forget_validator();
            else (void)vx::write_file_atomic(*fetch_.validator, v);
        }
        // The free space once the .part is open (a restart has emptied it):
        // a body stated larger fails before a byte is written, and one
        // without a length stops where the disk would be full.
        measure_space();
        if (total_ > from && total_ - from > space_) return no_space(total_ - from);
        if (events_.opened) events_.opened(from);
        last_progress_ = Clock::now();
        return true;
    }

    bool on_body(std::string_view chunk) {
        if (cancelled()) return stop(Kind::cancelled, std::string(fetch_.texts.cancelled));
        if (const uint64_t limit = size_limit(fetch_); limit != 0 && downloaded_ + chunk.size() > limit)
            return oversized(downloaded_ + chunk.size());
        if (downloaded_ + chunk.size() - from_ > space_) return no_space(downloaded_ + chunk.size() - from_);
        if (auto w = vx::write_all(out_.get(), chunk); !w) {
            // The disk (or the user's quota) full before the free space said.
            if (w.error() == std::errc::no_space_on_device || w.error().value() == EDQUOT) {
                measure_space();
                return no_space(downloaded_ + chunk.size() - from_);
            }
            return stop(Kind::file, fmt::format(msg::kWriteFailed, fetch_.part.string(), w.error().message()));
        }
        downloaded_ += chunk.size();
        if (events_.written) events_.written(downloaded_);
        if (downloaded_ - queued_ >= kWriteBackStep) {
            ::sync_file_range(out_.get(), off_t(queued_), off_t(downloaded_ - queued_), SYNC_FILE_RANGE_WRITE);
            queued_ = downloaded_;
        }
        if (Clock::now() - last_progress_ >= fetch_.progress_interval) {
            if (events_.progress) events_.progress(downloaded_, total_);
            last_progress_ = Clock::now();
        }
        return true;
    }

    const PartFetch& fetch_;
    const PartEvents& events_;
    const uint64_t offset_;
    FileLock& lock_;
    End end_ = End::done;
    std::optional<PartFailure> failure_;
    vx::UniqueFd out_;
    uint64_t downloaded_ = 0, total_ = 0, queued_ = 0;
    uint64_t from_ = 0;            // where this attempt's body begins in the .part
    uint64_t space_ = UINT64_MAX;  // free on the .part's disk as the body began
    Clock::time_point last_progress_;
};

// A source the client refuses, with the client's own text, before any file exists.
std::optional<PartFailure> refused_source(const PartFetch& fetch) {
    if (http_source(fetch.url)) return std::nullopt;
    Handlers refuse;
    refuse.on_response = [](const Response&) { return false; };
    auto r = perform(Request{.url = fetch.url}, refuse, fetch.http);
    return PartFailure{Kind::refused,
                       fmt::format(msg::kRequestFailed, fetch.url, r ? std::string("unsupported") : r.error().text)};
}

// The first working file (the .part, its validator) that exists as anything
// but a regular file: a FIFO holds whoever opens it until a peer comes, and
// whoever writes it once its buffer fills; a link carries the bytes (or, for
// the validator, the contents of whatever it names) elsewhere. Such a file is
// refused before anything opens it, and left where it is.
std::optional<PartFailure> odd_working_file(const PartFetch& fetch) {
    for (const fs::path* p : {&fetch.part, fetch.validator ? &*fetch.validator : nullptr}) {
        std::error_code ec;
        if (!p) continue;
        const auto st = fs::symlink_status(*p, ec);
        if (ec || !fs::exists(st) || fs::is_regular_file(st)) continue;
        return PartFailure{Kind::not_plain, fmt::format(msg::kOpenPartFailed, p->string(), msg::kNotPlainFile)};
    }
    return std::nullopt;
}

// What a failed fetch leaves: nothing of a .part with wrong bytes or with
// none; a .part another writer holds, or a working file that is no regular
// file, is not ours to touch.
void discard_after_failure(const PartFetch& fetch, Kind kind) {
    if (kind == Kind::in_use || kind == Kind::refused || kind == Kind::not_plain) return;
    std::error_code ec;
    const bool wrong = kind == Kind::oversized || kind == Kind::corrupt;
    const auto st = fs::symlink_status(fetch.part, ec);
    if (!wrong && !(fs::is_regular_file(st) && fs::file_size(fetch.part, ec) == 0 && !ec)) return;
    fs::remove(fetch.part, ec);
    if (fetch.validator) fs::remove(*fetch.validator, ec);
}

std::expected<PartDone, PartFailure> fetch_parts(const PartFetch& fetch, const PartEvents& events, FileLock& lock) {
    if (auto odd = odd_working_file(fetch)) return std::unexpected(std::move(*odd));
    std::error_code ec;
    if (fetch.lock && fs::exists(fs::symlink_status(fetch.part, ec))) {
        auto held = vx::lock_file(fetch.part, vx::LockWait::try_once);
        if (!held) {
            if (held.error() == std::errc::operation_would_block)
                return fail(Kind::in_use, fmt::format(msg::kPartInUse, fetch.texts.subject));
            return fail(Kind::file, fmt::format(msg::kOpenPartFailed, fetch.part.string(), held.error().message()));
        }
        lock = std::move(*held);
    }

    for (bool from_zero = false;;) {
        uint64_t offset = from_zero || !fs::is_regular_file(fetch.part, ec) ? 0 : fs::file_size(fetch.part, ec);
        // A .part past the size the file may have cannot be continued.
        if (ec || (size_limit(fetch) != 0 && offset > size_limit(fetch))) offset = 0;
        Attempt attempt(fetch, events, offset, lock);
        auto end = attempt.run();
        if (!end) return std::unexpected(std::move(end.error()));
        if (*end == Attempt::End::restart) {
            fs::resize_file(fetch.part, 0, ec);
            if (fetch.validator) fs::remove(*fetch.validator, ec);
            from_zero = true;
            continue;
        }
        const PartDone done{attempt.downloaded(), attempt.total(), *end == Attempt::End::complete};
        if (fetch.expected_size != 0 && done.downloaded != fetch.expected_size)
            return attempt.incomplete(done.downloaded, fetch.expected_size);
        if (events.complete)
            if (auto ok = events.complete(done.downloaded, done.from_part); !ok)
                return std::unexpected(std::move(ok.error()));
        fs::rename(fetch.part, fetch.target, ec);
        if (ec) return fail(Kind::file, fmt::format(msg::kRenameFailed, fetch.target.string(), ec.message()));
        if (auto dir = vx::open_file(fetch.target.parent_path(), O_RDONLY | O_DIRECTORY)) (void)vx::sync_fd(dir->get());
        if (fetch.validator) fs::remove(*fetch.validator, ec);
        return done;
    }
}

}  // namespace

std::expected<PartDone, PartFailure> fetch_to_part(const PartFetch& fetch, const PartEvents& events) {
    if (auto refused = refused_source(fetch)) return std::unexpected(std::move(*refused));
    if (events.prepare)
        if (auto ok = events.prepare(); !ok) return fail(Kind::file, std::move(ok.error()));
    FileLock lock;  // released after the clean-up below
    auto done = fetch_parts(fetch, events, lock);
    if (!done) discard_after_failure(fetch, done.error().kind);
    return done;
}

}  // namespace vx::http_client
