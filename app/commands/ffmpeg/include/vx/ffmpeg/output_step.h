// The one way an ffmpeg output reaches its name: ffmpeg writes a hidden
// temporary name beside it, the caller checks what was written, and only then
// is it renamed over the output. What stands at the output name is looked at
// before ffmpeg runs and again before the rename: a FIFO, a device, a socket
// or a folder there (a link followed) is refused with its name, never
// replaced. Checking the written file is the caller's (a probe, a header);
// this owns the names, the refusals and the texts that name the output.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::ffmpeg {

class OutputStep {
public:
    // The step for `output`, with every entry of `argv` that names it turned
    // into the temporary name. Fails (nothing has run) when something that
    // must not be replaced stands at `output`, or when no entry of `argv`
    // names it: then no check could be applied to what ffmpeg writes.
    static std::expected<OutputStep, std::string> begin(const std::filesystem::path& output,
                                                        std::vector<std::string>& argv);
    OutputStep(OutputStep&& o) noexcept;
    OutputStep& operator=(OutputStep&&) = delete;
    ~OutputStep();  // removes the temporary file unless it was published

    const std::filesystem::path& output() const { return output_; }
    const std::filesystem::path& temp() const { return temp_; }
    // Whether ffmpeg left a file at the temporary name.
    bool written() const;
    // `text` (ffmpeg's output) with the temporary name written as the output's.
    std::string shown(std::string text) const;
    // Renames the checked temporary file over the output; the failure names
    // the output and the cause.
    std::expected<void, std::string> publish();

private:
    OutputStep(std::filesystem::path output, std::filesystem::path temp)
        : output_(std::move(output)), temp_(std::move(temp)) {}
    std::filesystem::path output_;
    std::filesystem::path temp_;
    bool done_ = false;
};

// The cause, when ffmpeg's error output reports that writing an output
// failed (it may exit 0 after that): a full disk or another failed write,
// with ffmpeg's line.
std::optional<std::string> write_failure_cause(std::string_view err);

}  // namespace vx::app::ffmpeg
