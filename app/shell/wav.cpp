// ensure_wav (vx/shell/wav.h). ffmpeg runs from an argv array with null stdin,
// a time limit, and the absolute input path, writing through the ffmpeg
// output step (a hidden temporary file beside the final one, renamed over it
// once ffmpeg succeeded, its error output shows no failed write and the file
// reads as WAV, and removed otherwise). Nothing is logged here.
#include "vx/shell/wav.h"

#include "vx/data_dirs.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/ffmpeg/output_step.h"
#include "vx/shell/output_dirs.h"
#include "vx/shell/shell_messages.h"
#include "vx/file.h"
#include "vx/paths.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace fs = std::filesystem;

namespace vx::app {
namespace {

bool looks_like_wav(const fs::path& p) {
    auto file = vx::open_regular(p);
    char head[12];
    ssize_t n;
    do n = file ? ::read(file->fd.get(), head, sizeof head) : -1;
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof head)) return false;
    return std::string_view(head, 4) == "RIFF" && std::string_view(head + 8, 4) == "WAVE";
}

// FNV-1a over the path bytes: a short, stable tag, not a security measure.
std::string path_hash(const fs::path& p) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : p.string()) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return fmt::format("{:08x}", static_cast<std::uint32_t>(h ^ (h >> 32)));
}

}  // namespace

fs::path normalized_wav_path(const fs::path& input) {
    const fs::path name = input.filename();
    const std::string stem = name.empty() || name == "." || name == ".." ? "audio" : name.stem().string();
    const fs::path full = paths::normalize_path(input).value_or(input);
    return audio_utils_work_dir() / fmt::format("{}_{}_norm.wav", stem, path_hash(full));
}

std::expected<std::string, std::string> ensure_wav(std::string_view input_text, const EnsureWavParams& params) {
    const fs::path input{std::string(input_text)};
    std::error_code ec;
    if (!fs::exists(input, ec)) return std::unexpected(fmt::format(msg::kAudioMissing, input_text));
    // ffmpeg would wait on a FIFO or read a device for ever.
    if (auto file = vx::open_regular(input); !file)
        return std::unexpected(fmt::format(msg::kAudioConvertFailed, vx::read_failure_text(input, file.error(), SIZE_MAX)));
    if (looks_like_wav(input)) return std::string(input_text);

    const fs::path work = audio_utils_work_dir();
    vx::paths::create_dirs(work, ec);
    if (ec) return std::unexpected(ec.message());

    const fs::path source = paths::normalize_path(input).value_or(input);
    const fs::path out = normalized_wav_path(input);

    auto cmd = ffmpeg::ffmpeg_exe();
    for (const char* a : {"-y", "-i"}) cmd.argv.emplace_back(a);
    cmd.argv.push_back(source.string());
    for (const char* a : {"-ar", "24000", "-ac", "1", "-sample_fmt", "s16"}) cmd.argv.emplace_back(a);
    cmd.argv.push_back(out.string());
    auto step = ffmpeg::OutputStep::begin(out, cmd.argv);
    auto failed = [&](std::string why) { return std::unexpected(fmt::format(msg::kAudioConvertFailed, why)); };
    if (!step) return failed(std::move(step.error()));

    auto proc = vx::Process::start(std::move(cmd));
    if (!proc) return std::unexpected(fmt::format(msg::kFfmpegStartFailed, proc.error()));
    auto done = proc->collect(vx::deadline_after(params.timeout));
    if (!done) {
        proc->kill_tree();
        return failed(fmt::format(msg::kAudioConvertTimedOut, params.timeout.count()));
    }
    // ffmpeg can exit 0 after a write to a full disk failed.
    if (auto cause = ffmpeg::write_failure_cause(done->err)) return failed(step->shown(std::move(*cause)));
    if (!done->status.success()) return failed(step->shown(utf8::lossy(done->err)));
    if (!looks_like_wav(step->temp())) return failed(std::string(msg::kAudioNotWav));
    if (auto published = step->publish(); !published) return failed(std::move(published.error()));
    return out.string();
}

}  // namespace vx::app
