// The feedback store (vx/mcp/feedback/feedback_store.h). Ids come from the
// local time of the submission; a second post in the same second takes the
// next "-2", "-3", … name, claimed with O_CREAT|O_EXCL so two posts never
// share a file. Follow-ups and replies read, extend and rewrite the whole
// post under one lock, so two changes of a post never lose each other.
#include "vx/mcp/feedback/feedback_store.h"

#include "vx/data_layout.h"
#include "vx/clock.h"
#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/mcp/feedback/feedback_messages.h"
#include "vx/mcp/http_util.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace vx::mcp::feedback {

namespace {

// Keeps feedback as one Markdown file per post and carries out four actions on it: submit, reply,
// get and list. submit_feedback checks the arguments and hands over to new_post, or to follow_up
// when a thread_id is given. Status, severity and creation time have no store of their own: they
// are lines near the top of the post, written by new_post and parsed again for every answer, so
// the labels on both sides must stay the same. Writers hold store_lock from reading to writing;
// get and list take no lock and rely on posts being replaced atomically.
constexpr std::size_t kMetaLines = 16;
// Generated ids are far shorter: "fb-20250102-030405" has 18 bytes, plus a suffix such as "-2".
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::uint64_t kDefaultLimit = 20, kMaxLimit = 200;
constexpr std::array<std::string_view, 4> kSeverities = {"low", "normal", "high", "blocker"};
// Ends at the colon, so a status line is recognised whatever follows it; the rewritten line gets
// exactly one space.
constexpr std::string_view kStatusPrefix = "- 状态:";

// Every change of a post (and the claim of a new name) runs under this lock.
std::mutex& store_lock() {
    // The mutex is not recursive. new_post, follow_up and reply_feedback each take it themselves,
    // so none of them may be called with it held; claim_post_file and write_post expect the caller
    // to hold it.
    static std::mutex mu;
    return mu;
}

// Plain ASCII ranges, independent of the locale. Neither a dot nor a slash passes, so an accepted
// id is a single file name inside the feedback folder.
constexpr bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string trimmed(std::string_view text) {
    return std::string(paths::trim_white_space(text));
}

// The lines of a text split at LF, a CR before the LF dropped; a final LF
// adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t max = SIZE_MAX) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b"; an empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < max) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without an LF keeps its CR.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The file's modification time as local time; "" when it cannot be read.
std::string modified_text(const fs::path& path) {
    std::error_code ec;
    const auto when = fs::last_write_time(path, ec);
    if (ec) return {};
    // file_clock has its own epoch and may tick finer than system_clock, so the time is converted
    // and then cast before to_time_t can take it.
    const auto sys =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(when));
    return vx::local_time_text(std::chrono::system_clock::to_time_t(sys));
}

// A required string argument, untrimmed.
std::expected<std::string, std::string> required(const vx::Json& args, std::string_view key) {
    // A value of the wrong type is reported just like a missing one. Blank text passes here; the
    // callers trim and check it.
    if (args.is_object())
        if (auto it = args.find(std::string(key)); it != args.end() && it->is_string()) return it->get<std::string>();
    return std::unexpected(fmt::format(msg::kMissingArgument, key));
}

// An optional string argument, trimmed; anything else reads as "".
std::string optional_text(const vx::Json& args, std::string_view key) {
    if (args.is_object())
        if (auto it = args.find(std::string(key)); it != args.end() && it->is_string())
            return trimmed(it->get_ref<const std::string&>());
    return {};
}

// The body: not blank, at most kMaxBodyBytes as received; trimmed.
std::expected<std::string, std::string> read_body(const vx::Json& args) {
    auto body = required(args, "body");
    if (!body) return body;
    std::string text = trimmed(*body);
    // Checked before the size, so a body of nothing but white space is reported as empty however
    // long it is.
    if (text.empty()) return std::unexpected(std::string(msg::kEmptyBody));
    if (body->size() > kMaxBodyBytes)
        return std::unexpected(fmt::format(msg::kBodyTooLong, body->size(), kMaxBodyBytes / 1024));
    return text;
}

// A post's whole text; a file that is not UTF-8 cannot be read.
std::expected<std::string, std::string> read_post(const fs::path& path) {
    auto text = vx::read_file(path, vx::read_limits::kText);
    if (!text) return std::unexpected(text.error().message());
    // The text ends up in JSON answers, and JSON text has to be UTF-8.
    if (!utf8::valid(*text)) return std::unexpected(std::string(msg::kNotUtf8));
    return std::move(*text);
}

// The leading line break leaves an empty line between the body and the block; without a context
// nothing is added.
std::string context_block(const std::string& context) {
    if (context.empty()) return {};
    return "\n**上下文**\n\n```\n" + context + "\n```\n";
}

std::expected<void, std::string> write_post(const fs::path& path, std::string_view text) {
    if (auto written = vx::write_file_atomic(path, text); !written)
        return std::unexpected(fmt::format(msg::kWriteFailed, written.error().message()));
    return {};
}

// Claims "<base>.md", else "<base>-2.md", "<base>-3.md", …: the first name
// nothing stands at (a dangling link counts), created empty and exclusively.
std::expected<fs::path, std::string> claim_post_file(const fs::path& dir, const std::string& base) {
    // The loop ends at the first free name or at the first error other than "exists". The empty
    // file left behind holds the name until new_post fills it.
    for (unsigned n = 1;; ++n) {
        const fs::path candidate = dir / (n == 1 ? base + ".md" : fmt::format("{}-{}.md", base, n));
        auto fd = vx::open_no_follow(candidate, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd) return candidate;
        // Any other error, such as a missing permission, would come back for every further name,
        // so going on would never end.
        if (fd.error() != std::errc::file_exists)
            return std::unexpected(fmt::format(msg::kWriteFailed, fd.error().message()));
    }
}

Outcome new_post(const fs::path& dir, const std::string& title, const std::string& body, const std::string& severity,
                 const std::string& context) {
    // One clock reading serves both the id and the creation line, so the two cannot disagree.
    const std::time_t now = std::chrono::system_clock::to_time_t(vx::real_clock().system_now());
    const std::string created = vx::local_time_text(now);
    std::lock_guard lock(store_lock());
    auto path = claim_post_file(dir, "fb-" + vx::local_time_text(now, "%Y%m%d-%H%M%S"));
    if (!path) return std::unexpected(std::move(path.error()));
    // Taken from the claimed file, not from the base name, so it includes a suffix such as "-2".
    const std::string id = path->stem().string();
    const std::string text =
        fmt::format("# {}\n\n- id: {}\n- 状态: open\n- 严重度: {}\n- 创建: {}\n\n## 提交 · {} · 客户端\n\n{}\n{}",
                    title, id, severity, created, created, body, context_block(context));
    if (auto written = write_post(*path, text); !written) {
        // Removes the claimed file so that no empty post shows up in the list. The removal's own
        // error is dropped because the write error is the one to report.
        std::error_code ec;
        fs::remove(*path, ec);
        return std::unexpected(std::move(written.error()));
    }
    return vx::Json{{"id", id}, {"path", display_path(*path)}, {"status", "open"}, {"hint", msg::kSubmittedHint}};
}

// Adds a section at the end of an existing post and leaves its header alone, so a closed post
// stays closed and the answer gives the status found in the file.
Outcome follow_up(const std::string& thread, const std::string& body, const std::string& context) {
    auto path = feedback_path(thread);
    if (!path) return std::unexpected(std::move(path.error()));
    std::lock_guard lock(store_lock());
    auto text = read_post(*path);
    if (!text) return std::unexpected(fmt::format(msg::kThreadUnreadable, thread, text.error()));
    *text += fmt::format("\n## 追加 · {} · 客户端\n\n{}\n{}", app::now_local_string(), body, context_block(context));
    if (auto written = write_post(*path, *text); !written) return std::unexpected(std::move(written.error()));
    return vx::Json{{"id", thread},
                    {"path", display_path(*path)},
                    {"status", feedback_status(*text)},
                    {"appended", true},
                    {"hint", msg::kAppendedHint}};
}

// The fields list and get read back from a post.
vx::Json post_fields(std::string_view id, std::string_view text, const fs::path& path) {
    return vx::Json{{"id", id},
                    {"title", feedback_title(text)},
                    {"status", feedback_status(text)},
                    {"severity", feedback_meta_field(text, "严重度")},
                    {"created", feedback_meta_field(text, "创建")},
                    {"updated", modified_text(path)},
                    {"replies", count_feedback_replies(text)}};
}

}  // namespace

fs::path feedback_dir() {
    return layout::path_of(layout::Place::feedback);
}

// Checks the form of the id only, after trimming it. An id with no post still gives a path, and
// the failure comes later from read_post.
std::expected<fs::path, std::string> feedback_path(std::string_view id) {
    const std::string_view trimmed_id = paths::trim_white_space(id);
    const bool ok = !trimmed_id.empty() && trimmed_id.size() <= kMaxIdBytes && std::ranges::all_of(trimmed_id, id_char);
    if (!ok) return std::unexpected(fmt::format(msg::kBadId, trimmed_id));
    return feedback_dir() / (std::string(trimmed_id) + ".md");
}

// The first match wins, so a header field comes before a similar line in the body. The prefix
// includes the space after the colon, and a label that is not found gives "".
std::string feedback_meta_field(std::string_view text, std::string_view label) {
    const std::string prefix = fmt::format("- {}: ", label);
    for (std::string_view line : split_lines(text, kMetaLines))
        if (line.starts_with(prefix)) return trimmed(line.substr(prefix.size()));
    return {};
}

std::string feedback_status(std::string_view text) {
    std::string status = feedback_meta_field(text, "状态");
    // A post without a status counts as open, which is also what new_post writes.
    return status.empty() ? "open" : status;
}

std::string feedback_title(std::string_view text) {
    const auto lines = split_lines(text, 1);
    // An empty post has no lines and gets an empty title; "## Crash" gives "Crash".
    std::string_view first = lines.empty() ? std::string_view() : lines.front();
    while (first.starts_with('#')) first.remove_prefix(1);
    return trimmed(first);
}

std::size_t count_feedback_replies(std::string_view text) {
    // Goes by the heading that reply_feedback writes; follow-up sections have a different heading
    // and do not count.
    return std::ranges::count_if(split_lines(text), [](std::string_view l) { return l.starts_with("## 回复"); });
}

// Replaces the first status line and copies the other lines. As the text is rebuilt line by line,
// CRLF endings become LF and the last line always ends with one.
std::string set_feedback_status_line(std::string_view text, std::string_view status) {
    std::string out;
    out.reserve(text.size() + status.size());
    bool replaced = false;
    for (std::string_view line : split_lines(text)) {
        if (!replaced && line.starts_with(kStatusPrefix)) {
            out += fmt::format("{} {}\n", kStatusPrefix, status);
            replaced = true;
        } else {
            out += line;
            out += '\n';
        }
    }
    return out;
}

// Title, body and severity are checked before the folder is created, so a call refused for one of
// them leaves nothing on disk.
Outcome submit_feedback(const vx::Json& args) {
    auto title = required(args, "title");
    if (!title) return std::unexpected(std::move(title.error()));
    const std::string clean_title = trimmed(*title);
    if (clean_title.empty()) return std::unexpected(std::string(msg::kEmptyTitle));
    auto body = read_body(args);
    if (!body) return std::unexpected(std::move(body.error()));
    std::string severity = optional_text(args, "severity");
    if (severity.empty())
        severity = "normal";
    else if (std::ranges::find(kSeverities, severity) == kSeverities.end())
        return std::unexpected(fmt::format(msg::kUnknownSeverity, severity));
    // A context that is not a string, such as an object, is stored as its JSON text.
    std::string context;
    if (args.is_object())
        if (auto it = args.find("context"); it != args.end())
            context = trimmed(it->is_string() ? it->get<std::string>() : vx::json::write(*it));

    const fs::path dir = feedback_dir();
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kDirFailed, ec.message()));
    // The title and severity had to be valid here too, but a follow-up does not store them.
    if (std::string thread = optional_text(args, "thread_id"); !thread.empty())
        return follow_up(thread, *body, context);
    return new_post(dir, clean_title, *body, severity, context);
}

Outcome reply_feedback(const vx::Json& args) {
    auto id = required(args, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto body = read_body(args);
    if (!body) return std::unexpected(std::move(body.error()));
    std::string author = optional_text(args, "author");
    if (author.empty()) author = msg::kDefaultAuthor;
    std::string status = optional_text(args, "status");
    // A reply moves the post to "replied" unless it asks for "closed"; a closed post that gets a
    // reply without a status is therefore "replied" again. "open" is refused.
    if (status.empty())
        status = "replied";
    else if (status != "replied" && status != "closed")
        return std::unexpected(fmt::format(msg::kUnknownStatus, status));
    auto path = feedback_path(*id);
    if (!path) return std::unexpected(std::move(path.error()));
    // feedback_path trims for itself but returns only the path, so the id is trimmed again for the
    // messages and the answer.
    const std::string clean_id = trimmed(*id);

    std::lock_guard lock(store_lock());
    auto text = read_post(*path);
    if (!text) return std::unexpected(fmt::format(msg::kPostUnreadable, clean_id, text.error()));
    *text += fmt::format("\n## 回复 · {} · {}\n\n{}\n", app::now_local_string(), author, *body);
    // The new section and the new status go out in a single write, so a post never has one without
    // the other on disk. The count in the answer includes this reply.
    const std::string written_text = set_feedback_status_line(*text, status);
    if (auto written = write_post(*path, written_text); !written) return std::unexpected(std::move(written.error()));
    return vx::Json{{"id", clean_id},
                    {"status", status},
                    {"replies", count_feedback_replies(written_text)},
                    {"path", display_path(*path)},
                    {"hint", msg::kRepliedHint}};
}

Outcome get_feedback(const vx::Json& args) {
    auto id = required(args, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto path = feedback_path(*id);
    if (!path) return std::unexpected(std::move(path.error()));
    const std::string clean_id = trimmed(*id);
    auto text = read_post(*path);
    if (!text) return std::unexpected(fmt::format(msg::kPostUnreadable, clean_id, text.error()));
    vx::Json out = post_fields(clean_id, *text, *path);
    out["path"] = display_path(*path);
    // Moved out last, since post_fields above still reads the text.
    out["text"] = std::move(*text);
    return out;
}

Outcome list_feedback(const vx::Json& args) {
    const std::string filter = optional_text(args, "status");
    std::uint64_t limit = kDefaultLimit;
    if (args.is_object())
        if (auto it = args.find("limit"); it != args.end() && it->is_number_integer()) {
            // 0 becomes 1 and 500 becomes 200. A negative number, a fraction or a value of another
            // type leaves the default of 20.
            if (it->is_number_unsigned())
                limit = std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kMaxLimit);
            else if (const std::int64_t n = it->get<std::int64_t>(); n >= 0)
                limit = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(n), 1, kMaxLimit);
        }
    const fs::path dir = feedback_dir();
    struct Post {
        std::string updated;
        vx::Json item;
    };
    std::vector<Post> posts;
    std::error_code ec;
    // With the error_code forms a missing folder gives an empty list instead of an exception, and
    // an error on the way ends the walk with the posts found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".md") continue;
        auto text = read_post(p);
        // One unreadable post is left out and does not fail the whole list.
        if (!text) continue;
        if (!filter.empty() && feedback_status(*text) != filter) continue;
        const std::string stem = p.stem().string();
        // A file name on disk may hold any bytes; one that is not UTF-8 is listed with an empty
        // id.
        vx::Json item = post_fields(utf8::valid(stem) ? stem : std::string(), *text, p);
        // Braced initialisers are evaluated from left to right, so the time is copied out before
        // the item is moved.
        posts.push_back({item["updated"].get<std::string>(), std::move(item)});
    }
    // Latest first by comparing the time texts. Posts whose time could not be read have "" and
    // come last; equal times keep the order of the directory walk.
    std::ranges::stable_sort(posts, std::greater<>(), &Post::updated);
    vx::Json items = vx::Json::array();
    for (std::size_t i = 0; i < posts.size() && i < limit; ++i) items.push_back(std::move(posts[i].item));
    // The count covers every match, not only those returned: 30 matches with a limit of 20 give a
    // count of 30 and 20 items.
    return vx::Json{{"dir", dir.string()}, {"count", posts.size()}, {"items", std::move(items)}};
}

}  // namespace vx::mcp::feedback
