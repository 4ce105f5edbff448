// OutputStep (vx/ffmpeg/output_step.h): the temporary name is a unique
// sibling with the output's extension, so ffmpeg picks the same muxer; the
// refusal of what stands at the output is the file layer's, with its text.
#include "vx/ffmpeg/output_step.h"

#include "vx/ffmpeg/ffmpeg_messages.h"
#include "vx/ffmpeg/write_failure.h"
#include "vx/file.h"
#include "vx/stale_siblings.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace vx::app::ffmpeg {
namespace {

// The search resumes behind the inserted text, so a `to` that itself contains `from` is not
// matched again: with "a" to "aa", "aba" becomes "aabaa" and the loop ends. An empty `from` would
// match at every position, hence the early return.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Both refusals come before the temporary name is made, so on failure `argv` is unchanged. Only
// arguments equal to the whole output path are redirected, each occurrence of them; one that
// merely contains the path stays as it is.
std::expected<OutputStep, std::string> OutputStep::begin(const fs::path& output, std::vector<std::string>& argv) {
    if (auto refused = vx::unreplaceable_target(output)) return std::unexpected(vx::write_failure_text(output, *refused));
    const std::string named = output.string();
    // The size is tested first because `begin() + 1` is invalid on an empty vector. Element 0, the
    // program, is never taken for the output.
    if (argv.size() < 2 || std::find(argv.begin() + 1, argv.end(), named) == argv.end())
        return std::unexpected(fmt::format(msg::kOutputNotInArgs, utf8::lossy(output.native())));
    OutputStep step(output, vx::unique_sibling(output, output.extension().string()));
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == named) argv[i] = step.temp_.string();
    return step;
}

// The source is marked done, so its destructor leaves alone the temporary file that now belongs to
// the new object.
OutputStep::OutputStep(OutputStep&& o) noexcept
    : output_(std::move(o.output_)), temp_(std::move(o.temp_)), done_(o.done_) {
    o.done_ = true;
}

// A step dropped before a successful publish() takes its temporary file with it. The error_code
// form keeps a missing file or a failed removal from throwing here.
OutputStep::~OutputStep() {
    if (done_) return;
    std::error_code ec;
    fs::remove(temp_, ec);
}

// Links are not followed, so a dangling link counts as present, and so does an empty file. A
// status that cannot be read counts as not written.
bool OutputStep::written() const {
    std::error_code ec;
    return fs::symlink_status(temp_, ec).type() != fs::file_type::not_found && !ec;
}

std::string OutputStep::shown(std::string text) const {
    return replace_all(std::move(text), temp_.string(), output_.string());
}

std::optional<std::string> write_failure_cause(std::string_view err) {
    auto failed = output_write_failure(err);
    if (!failed) return std::nullopt;
    const std::string line = utf8::lossy(failed->line);
    return failed->no_space ? fmt::format(msg::kNoSpace, line) : fmt::format(msg::kWriteFailed, line);
}

std::expected<void, std::string> OutputStep::publish() {
    // Planted while ffmpeg ran: still never replaced.
    if (auto refused = vx::unreplaceable_target(output_)) return std::unexpected(vx::write_failure_text(output_, *refused));
    std::error_code ec;
    fs::rename(temp_, output_, ec);
    if (ec) return std::unexpected(vx::write_failure_text(output_, ec));
    // Set only after the rename succeeded: on the failure returns above, the destructor still
    // removes the temporary file.
    done_ = true;
    vx::remove_stale_siblings(output_.parent_path());
    return {};
}

}  // namespace vx::app::ffmpeg
