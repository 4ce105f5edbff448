// The file routes of the MCP server (vx/mcp/files.h). Downloads canonicalise
// both the folder and the file and require the file inside the folder, so a
// link placed inside never leads out. An upload is written as a hidden
// sibling (vx::unique_sibling, a name the download route refuses), flushed to
// disk and renamed only when complete, so a crash never leaves a half file
// under a servable name.
#include "vx/mcp/files.h"

#include "vx/http/range.h"

#include "vx/data_dirs.h"
#include "vx/data_layout.h"
#include "vx/file.h"
#include "vx/json.h"
#include "vx/mcp/config.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/http_util.h"
#include "vx/mcp/links.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/mcp/policy.h"
#include "vx/paths.h"
#include "vx/semaphore.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"
#include "vx/uuid.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <vector>

namespace fs = std::filesystem;

namespace vx::mcp {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using vx::http::Response;

// {"error": text}.
Response answer_error(int status, std::string_view text, bool head_only = false) {
    // The text passes through the JSON writer, so quotes or control characters in a system message
    // cannot break the body.
    return json_answer(status, vx::json::write(vx::Json{{"error", text}}), head_only);
}

// Spelled out as ASCII ranges so that the result does not depend on the locale. Dot, slash and
// percent sign are all excluded, which the route checks below rely on.
bool plain_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// The empty test is needed because all_of holds for an empty range.
bool plain_id(std::string_view s) { return !s.empty() && std::ranges::all_of(s, plain_id_char); }

// Not empty, no "..", no "/" or "\".
bool safe_name(std::string_view name) {
    // Must be given the decoded name, since "%2F" holds no slash until it is decoded. ".." is
    // refused anywhere, so "a..mp4" fails as well.
    return !name.empty() && name.find("..") == std::string_view::npos &&
           name.find_first_of("/\\") == std::string_view::npos;
}

std::string lower_extension(std::string_view name) {
    // Only the last dot counts: "a.tar.GZ" gives "gz", and a name without a dot gives an empty
    // extension.
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));
}

// The text split at every `sep` (n separators give n + 1 pieces).
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(sep);
        // At the last piece `at` is npos and substr takes all that is left, so "a/" gives "a" and
        // an empty piece. The pieces are views into the caller's text, which must outlive them.
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// The file a download route names, canonical, or the route's refusal.
using Located = std::expected<fs::path, Response>;

// The canonical file inside the canonical folder. The two not-found bodies
// differ by route (the artifacts folder has its own).
Located confined(bool head_only, const fs::path& folder, std::string_view name, std::string_view no_folder) {
    // Both paths are resolved before they are compared, so the check sees where a link really
    // ends. A missing folder or file answers 404, a file that resolves outside the folder 400.
    std::error_code ec;
    const fs::path dir = fs::canonical(folder, ec);
    if (ec) return std::unexpected(json_answer(404, no_folder, head_only));
    const fs::path file = fs::canonical(dir / name, ec);
    if (ec) return std::unexpected(json_answer(404, msg::kNotFound, head_only));
    if (!vx::paths::lies_inside(file, dir)) return std::unexpected(json_answer(400, msg::kBadPath, head_only));
    return file;
}

Located upload_file(const RequestHead& h, bool head_only) {
    // The name is used as it arrived, without percent-decoding. An encoded character therefore
    // fails the test below instead of turning into something else after it.
    std::string_view name = h.path;
    while (name.starts_with("/files")) name.remove_prefix(6);
    while (name.starts_with('/')) name.remove_prefix(1);
    const auto dot = name.rfind('.');
    // The stem may hold plain id characters only, so "a.b.wav" is refused for its first dot. The
    // test for dot > 0 refuses ".wav", whose empty stem would pass all_of.
    const bool well_formed = dot != std::string_view::npos && dot > 0 &&
                             std::ranges::all_of(name.substr(0, dot), plain_id_char) &&
                             upload_extension(name).has_value();
    if (!well_formed) return std::unexpected(answer_error(404, msg::kBadUploadName, head_only));
    std::error_code ec;
    const fs::path dir = fs::canonical(app::uploads_dir(), ec);
    if (ec) return std::unexpected(answer_error(404, msg::kNoUploadsYet, head_only));
    const fs::path file = fs::canonical(dir / name, ec);
    // Missing, outside the folder and the folder itself share one answer, so the reply does not
    // tell which it was.
    if (ec || !vx::paths::lies_inside(file, dir) || file == dir)
        return std::unexpected(answer_error(404, msg::kNoSuchFile, head_only));
    return file;
}

// The decoded name after "/output/" when it is a plain name of a video.
std::optional<std::string> output_video_name(std::string_view rest) {
    // Decoded once, then checked, and the decoded name is what is returned: the name tested is the
    // name opened.
    std::string name = percent_decode(rest);
    if (!safe_name(name) || !is_output_video_extension(lower_extension(name))) return std::nullopt;
    return name;
}

Located output_file(bool head_only, std::string_view rest) {
    const auto name = output_video_name(rest);
    if (!name) return std::unexpected(json_answer(400, msg::kBadPath, head_only));
    return confined(head_only, app::output_dir(), *name, msg::kNotFound);
}

// run is a view into the request's path and must not outlive it; name owns its text because
// decoding produces a new string.
struct ArtifactName {
    std::string_view run;
    std::string name;
};
std::expected<ArtifactName, Response> artifact_name(bool head_only, std::string_view rest) {
    const auto parts = split(rest, '/');
    // Split before decoding, so an encoded slash does not count as a separator. "r1/a%2Fb" has two
    // pieces, and its name decodes to "a/b", which is then refused as a bad path.
    if (parts.size() != 2) return std::unexpected(json_answer(404, msg::kNotFound, head_only));
    std::string name = percent_decode(parts[1]);
    // The run id is checked undecoded; a percent sign is not a plain id character, so an encoded
    // id is refused.
    if (!plain_id(parts[0]) || !safe_name(name)) return std::unexpected(json_answer(400, msg::kBadPath, head_only));
    return ArtifactName{parts[0], std::move(name)};
}

Located artifact_file(bool head_only, const ArtifactName& a) {
    const auto run_dir = app::find_run_dir(a.run);
    if (!run_dir) return std::unexpected(json_answer(404, msg::kNoArtifacts, head_only));
    return confined(head_only, *run_dir / "artifacts", a.name, msg::kNoArtifacts);
}

Located media_file(bool head_only, std::string_view rest) {
    const auto parts = split(rest, '/');
    if (parts.size() != 2) return std::unexpected(json_answer(404, msg::kNotFound, head_only));
    const std::string name = percent_decode(parts[1]);
    fs::path folder;
    std::string_view ext;
    // The first piece is compared literally and selects both the cache folder and the one
    // extension it serves. The request never supplies a folder, and an unknown kind is 404 before
    // the name is looked at.
    if (parts[0] == "audio") {
        folder = layout::path_of(layout::Place::audio_cache);
        ext = "wav";
    } else if (parts[0] == "proxy") {
        folder = layout::path_of(layout::Place::proxy_cache);
        ext = "mp4";
    } else {
        return std::unexpected(json_answer(404, msg::kNotFound, head_only));
    }
    if (!safe_name(name) || lower_extension(name) != ext) return std::unexpected(json_answer(400, msg::kBadPath, head_only));
    return confined(head_only, folder, name, msg::kNotFound);
}

Response served(const Located& file, const RequestHead& h, bool head_only) {
    // A locator's refusal is already a complete response and is passed on unchanged.
    return file ? serve_file(*file, head_only, h.range, h.if_none_match) : file.error();
}

// Trimmed, then "*" or any comma-separated piece equal to the tag.
bool tag_matches(std::string_view header, std::string_view etag) {
    // Pieces are compared exactly, quotes included, so a tag sent with a weak "W/" prefix does not
    // match a tag without one.
    header = paths::trim_white_space(header);
    if (header == "*") return true;
    for (std::string_view piece : split(header, ','))
        if (paths::trim_white_space(piece) == etag) return true;
    return false;
}

}  // namespace

Response serve_file(const fs::path& file, bool head_only, const std::optional<std::string>& range,
                    const std::optional<std::string>& if_none_match) {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    // Each step runs only if ec is still clear, because a later call that succeeds would reset it
    // and hide the earlier failure.
    const auto size = ec || !fs::is_regular_file(status) ? 0 : fs::file_size(file, ec);
    const auto modified = ec ? fs::file_time_type() : fs::last_write_time(file, ec);
    // One check covers all three calls above: folders, devices and files that vanished in between
    // are all not found.
    if (ec || !fs::is_regular_file(status)) return answer_error(404, msg::kNoSuchFile, head_only);
    // Built from size and modification time alone, so no content is read to answer a conditional
    // request.
    const std::string etag = make_etag(size, modified);
    // Decided before the range is parsed: a client whose copy is current gets 304 even if it also
    // asked for a range.
    if (if_none_match && tag_matches(*if_none_match, etag))
        return http_answer(304, {{"ETag", etag}, {"Accept-Ranges", "bytes"}}, {}, true);

    Headers headers = {
        {"Content-Type", std::string(mime_for_extension(file))},
        {"Accept-Ranges", "bytes"},
        {"ETag", etag},
        {"Content-Disposition",
         "attachment; filename*=UTF-8''" + percent_encode_path(utf8::lossy(file.filename().string()))},
    };
    const auto ranges = vx::http::parse_range(range ? &*range : nullptr, size, vx::http::kSingleRange);
    // Opened before the head goes out, and only for a body: a file gone since
    // its status was read is not found.
    std::shared_ptr<const vx::http::File> body;
    // A HEAD request, an empty file and an unsatisfiable range need no open file; body stays null
    // and is handed on like that.
    if (!head_only && size > 0 && ranges.kind != vx::http::RangeRequest::Kind::unsatisfiable) {
        auto opened = vx::http::File::open(file.string());
        // head_only can be left out here, as it is known to be false inside this branch.
        if (!opened) return answer_error(404, msg::kNoSuchFile);
        body = std::move(*opened);
    }
    Response framed;
    // Sets the status, the range-dependent fields and the body on a scratch response. Its fields
    // are then added to the headers above, the final head is built from both, and the body is
    // moved over last.
    vx::http::set_file_body(framed, size, body, {}, ranges, vx::http::kAgentFileLayout);
    for (auto& f : framed.fields) headers.emplace_back(std::move(f.name), std::move(f.value));
    Response answer = http_answer(static_cast<int>(framed.status), headers, {}, true);
    answer.body = std::move(framed.body);
    return answer;
}

// The substr offsets are the lengths of the prefixes: 8, 11 and 7. "/files" is matched exactly or
// with a slash so that "/filesx" falls through to 404; upload_file strips that prefix itself.
Response serve_download(const RequestHead& h, bool head_only) {
    const std::string_view path = h.path;
    if (path == "/files" || path.starts_with("/files/")) return served(upload_file(h, head_only), h, head_only);
    if (path.starts_with("/output/")) return served(output_file(head_only, path.substr(8)), h, head_only);
    if (path.starts_with("/artifacts/")) {
        const auto name = artifact_name(head_only, path.substr(11));
        return name ? served(artifact_file(head_only, *name), h, head_only) : name.error();
    }
    if (path.starts_with("/media/")) return served(media_file(head_only, path.substr(7)), h, head_only);
    return json_answer(404, msg::kNotFound, head_only);
}

// Uses the same locators as serve_download, then asks on the resolved path whether this caller may
// have the file, before serve_file touches it. A new route here needs its own reach check, as
// served does none.
Response serve_remote_download(const McpState& state, const RequestHead& h, bool head_only, std::string_view caller) {
    const catalog::RemoteReach reach = remote_reach(state.remote_reach, caller);
    // Any access other than none is enough for a download.
    auto reached = [&](const fs::path& file) { return catalog::remote_access(reach, file) != catalog::Access::none; };
    const std::string_view path = h.path;
    if (path == "/files" || path.starts_with("/files/")) {
        const Located file = upload_file(h, head_only);
        // Same status and text as for a file that does not exist, so a refusal does not reveal
        // that it does.
        if (file && !reached(*file)) return answer_error(404, msg::kNoSuchFile, head_only);
        return served(file, h, head_only);
    }
    if (path.starts_with("/output/")) {
        // Of the output folder only the agents' exports; any other video answers as a missing one.
        const Located file = output_file(head_only, path.substr(8));
        // Both conditions must hold, and an unset agent_output refuses: without the hook no output
        // video is served remotely.
        if (file && !(state.agent_output && state.agent_output(*file) && reached(*file)))
            return json_answer(404, msg::kNotFound, head_only);
        return served(file, h, head_only);
    }
    if (path.starts_with("/artifacts/")) {
        // A run that did not come from the agents answers as an unknown one.
        const auto name = artifact_name(head_only, path.substr(11));
        if (!name) return name.error();
        // Asked before artifact_file, so a run that is not the agents' is never looked up on disk.
        // The id has already passed plain_id in artifact_name.
        if (!(state.agent_run && state.agent_run(name->run))) return json_answer(404, msg::kNoArtifacts, head_only);
        const Located file = artifact_file(head_only, *name);
        if (file && !reached(*file)) return json_answer(404, msg::kNoArtifacts, head_only);
        return served(file, h, head_only);
    }
    if (path.starts_with("/media/")) {
        // A cache answers for the source it was made from: one in the caller's reach.
        const Located file = media_file(head_only, path.substr(7));
        if (file) {
            // Traces the cache file back to its source and resolves that path before asking about
            // reach. If the task list is missing, the source unknown or the path unresolvable,
            // place stays empty and the answer is 404.
            const auto source = state.media_tasks ? made_from(*state.media_tasks, *file) : std::nullopt;
            const auto place = source ? paths::resolve_existing_ancestors(*source) : std::nullopt;
            if (!place || !reached(*place)) return json_answer(404, msg::kNotFound, head_only);
        }
        return served(file, h, head_only);
    }
    return json_answer(404, msg::kNotFound, head_only);
}

namespace {

// A function-local static gives one gate for the whole process, built on first use, which C++
// makes safe across threads. Uploads and uploads_waiting share it.
Semaphore& upload_gate() {
    static Semaphore gate(kUploadWriters);
    return gate;
}

// A size in bytes as the texts give it: KB under a megabyte, else MB.
std::string size_text(double bytes) {
    // 1536 gives "1.5 KB" and 1572864 gives "1.5 MB"; exactly 1048576 is already "1.0 MB".
    return bytes < 1048576 ? fmt::format("{:.1f} KB", bytes / 1024) : fmt::format("{:.1f} MB", bytes / 1048576);
}

// The upload of `length` bytes took longer than `allowed`: the rate it needs.
std::string too_slow_text(std::uint64_t length, std::chrono::milliseconds allowed) {
    // Rounded to tenths of a second: 1234 ms becomes 12.34, then 12, then 1.2. The floor of 0.1
    // keeps a very short time, such as 20 ms, from rounding to zero and being divided by below.
    const double seconds = std::max(std::round(static_cast<double>(allowed.count()) / 100.0) / 10.0, 0.1);
    // The last figure is bytes per second: 3145728 bytes in 2.0 seconds need "1.5 MB".
    return fmt::format(msg::kUploadTooSlow, size_text(static_cast<double>(length)), seconds,
                       size_text(static_cast<double>(length) / seconds));
}

// 400 marks a body that did not arrive properly, 500 a failure on this machine's disk.
struct UploadFailure {
    int status;
    std::string text;
};

// The body into `part`: the prefix, then the rest from the connection in
// pieces, never past the announced length; flushed to disk at the end.
std::optional<UploadFailure> receive_body(RouteIo& io, int fd, const RequestHead& h) {
    // The prefix is the part of the body that was read along with the head; it comes first in the
    // file and is not read again from the connection.
    if (auto w = write_all(fd, h.body_prefix); !w) return UploadFailure{500, w.error().message()};
    // With a length of 100 and a prefix of 30, 70 bytes are still to come. The subtraction is
    // unsigned and relies on the caller having refused a prefix longer than the length.
    std::uint64_t remaining = h.content_length - h.body_prefix.size();
    std::string buf;
    buf.reserve(kFileChunk);
    while (remaining > 0) {
        buf.clear();
        std::string error;
        // Asking for at most `remaining` leaves whatever follows the body on the connection. clear
        // keeps the reserved capacity, so the buffer is reused for each piece.
        const auto got = io.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunk)), error);
        if (got == RouteIo::Read::Failed) return UploadFailure{400, fmt::format(msg::kUploadReadFailed, error)};
        if (got == RouteIo::Read::TimedOut) return UploadFailure{400, too_slow_text(h.content_length, io.body_time())};
        if (got == RouteIo::Read::Closed) return UploadFailure{400, std::string(msg::kUploadCut)};
        // A read that returned nothing but reported no failure is simply tried again; ending a
        // stalled upload is left to io.read's timeout.
        if (buf.empty()) continue;
        if (auto w = write_all(fd, buf); !w) return UploadFailure{500, w.error().message()};
        remaining -= buf.size();
    }
    // A failed flush fails the upload, so the caller's rename is reached only with the data on
    // disk.
    if (auto synced = sync_fd(fd); !synced) return UploadFailure{500, synced.error().message()};
    return std::nullopt;
}

}  // namespace

std::size_t uploads_waiting() { return upload_gate().waiting(); }

// Everything that can be refused from the head alone is refused first; only then does the upload
// take a slot, create files and read the body. On every failure after the temporary file's name is
// chosen, that file is removed.
Response handle_file_upload(RouteIo& io, const McpState& state, const RequestHead& h) {
    const std::string name = vx::http::query_param(h.target, "name", vx::http::kAgentQuery).value_or("");
    // The extension is all that is used of the client's name; the stored name is generated below,
    // so two uploads of the same name do not collide.
    const auto ext = upload_extension(name);
    if (!ext) return answer_error(415, msg::kUploadExtension);
    if (h.content_length == 0) return answer_error(411, msg::kUploadNoLength);
    // Keeps the unsigned subtraction in receive_body from wrapping around to a huge count.
    if (h.body_prefix.size() > h.content_length) return answer_error(400, msg::kUploadLengthMismatch);
    // A limit of 0 means unlimited. Without a kernel, a default-constructed one supplies the
    // value.
    const std::uint64_t limit = upload_limit_bytes(state.kernel ? *state.kernel : kernel::Kernel());
    if (limit != 0 && h.content_length > limit)
        return answer_error(413, fmt::format(msg::kUploadTooLarge, limit / 1048576));

    // Taken after the cheap checks, so a request that is refused anyway never occupies one of the
    // kUploadWriters slots.
    auto permit = upload_gate().acquire();
    if (!permit) return answer_error(500, msg::kUploadBusy);
    const fs::path dir = app::uploads_dir();
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    if (ec) return answer_error(500, fmt::format(msg::kUploadDirFailed, ec.message()));

    // A UUID holds only characters that plain_id_char accepts, so the stem of the returned name
    // passes the download route's check.
    const std::string stored = fmt::format("{}.{}", uuid_v4(), *ext);
    const fs::path final_path = dir / stored;
    // A sibling lies in the same folder, which keeps the rename below within one file system,
    // where it happens in a single step.
    const fs::path part = unique_sibling(final_path);
    std::optional<UploadFailure> failure;
    {
        auto out = open_no_follow(part, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!out)
            failure = UploadFailure{500, fmt::format(msg::kUploadCreateFailed, out.error().message())};
        else
            failure = receive_body(io, out->get(), h);
        // Closed by hand because some write errors surface only on close; they must stop the
        // rename.
        if (out && !failure)
            if (const int e = out->close(); e != 0) failure = UploadFailure{500, std::error_code(e, std::generic_category()).message()};
    }
    if (!failure) {
        // The upload becomes visible under its servable name here, and not earlier.
        fs::rename(part, final_path, ec);
        if (ec) failure = UploadFailure{500, ec.message()};
    }
    // Released before the cleanup and the reply, neither of which needs the slot, so a waiting
    // upload can start sooner.
    permit->release();
    if (failure) {
        // Also runs when the file could not be created; the error_code overload then does not
        // throw, and the reply's text was already stored in failure.
        fs::remove(part, ec);
        return answer_error(failure->status, failure->text);
    }

    fs::path absolute = fs::absolute(final_path, ec);
    // The file is already in place, so failing to make its path absolute does not fail the upload.
    if (ec) absolute = final_path;
    const std::string base = public_base_url().value_or(fmt::format("http://{}:{}", state.host, state.port));
    // The path goes through utf8::lossy because JSON text must be UTF-8 while a file name may be
    // any bytes. "bytes" repeats the announced length, which equals what was written, as
    // receive_body succeeds only once nothing remains.
    const vx::Json body = {{"path", utf8::lossy(absolute.string())},
                           {"url", fmt::format("{}/files/{}?token={}", base, stored, state.token)},
                           {"name", stored},
                           {"bytes", h.content_length}};
    return http_answer(200, {{"Content-Type", "application/json"}}, vx::json::write(body), false);
}

}  // namespace vx::mcp
