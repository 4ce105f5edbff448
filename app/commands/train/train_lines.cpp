// Trainer progress lines, the voice and LoRA training checks and the set of
// voice names being trained.
#include "vx/train/train_lines.h"

#include "vx/json.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/train/train_messages.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace vx::app::train {

namespace {

// The length of the UTF-8 character at the start of `s` (1 for a bad byte).
size_t char_length(std::string_view s) {
    size_t n = vx::utf8::sequence_length(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    // A length of 0 would keep the loop in words() on the same byte for good, so a bad byte counts
    // as a character of its own.
    return n == 0 ? 1 : n;
}
// A character is white space when trimming leaves nothing of it. This reuses the trimming rule of
// the path helpers, so splitting and trimming agree on what a space is.
bool is_space_char(std::string_view ch) { return vx::paths::trim_white_space(ch).empty(); }

// The words of `text` split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
    // The results are views into `text`, not copies, so they must not outlive the line they came
    // from.
    std::vector<std::string_view> out;
    // npos means the scan is between words; any other value is the byte where the current word
    // began.
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        const size_t n = std::min(char_length(text.substr(i)), text.size() - i);
        const bool space = is_space_char(text.substr(i, n));
        if (space && start != std::string_view::npos) {
            out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    // The last word has no space after it to close it inside the loop.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace

// Accepts digits with at most one leading plus: "+12" gives 12. An empty text, a lone "+", "-1",
// "1.5" and values above 4294967295 all give nullopt.
std::optional<uint32_t> parse_u32_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint32_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// The whole word must be a number, so "0.5," is refused while "1e-3" is accepted. The plus is
// removed first because std::from_chars does not take one.
std::optional<float> parse_f32(std::string_view word) {
    if (word.empty()) return std::nullopt;
    std::string text(word);
    if (text.front() == '+') text.erase(0, 1);
    float v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string plain_decimal(double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string_view first_word(std::string_view text) {
    auto all = words(text);
    return all.empty() ? std::string_view{} : all.front();
}

// Reads "step=12/500 loss=0.25" as step 12, total 500, loss 0.25. Spaces around either number are
// allowed, but without both numbers there is no result.
std::optional<TrainStep> parse_voice_train_progress(std::string_view line) {
    const size_t at = line.find("step=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(at + 5);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto step = parse_u32_decimal(vx::paths::trim_white_space(rest.substr(0, slash)));
    if (!step) return std::nullopt;
    auto total = parse_u32_decimal(first_word(rest.substr(slash + 1)));
    if (!total) return std::nullopt;
    float loss = 0;
    // The loss is optional: if it is absent or unreadable the step still counts, with a loss of 0.
    if (size_t l = line.find("loss="); l != std::string_view::npos)
        loss = parse_f32(first_word(line.substr(l + 5))).value_or(0.0f);
    return TrainStep{*step, *total, loss};
}

// Reads "step 30/1000 loss 0.5", where keyword and value are separate words. Unlike the voice
// format, a line without a readable loss gives no step at all.
std::optional<TrainStep> parse_lora_train_progress(std::string_view line) {
    // The outer optional says the keyword was seen, the inner one whether its value could be read.
    // A later pair replaces an earlier one even if it fails to parse.
    std::optional<std::optional<uint32_t>> step, total;
    std::optional<std::optional<float>> loss;
    auto all = words(line);
    // Stops one word before the end, because a keyword needs a word after it.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i] == "step") {
            const std::string_view next = all[i + 1];
            const size_t slash = next.find('/');
            if (slash == std::string_view::npos) continue;
            step = parse_u32_decimal(next.substr(0, slash));
            total = parse_u32_decimal(next.substr(slash + 1));
        } else if (all[i] == "loss") {
            loss = parse_f32(all[i + 1]);
        }
    }
    // step and total are assigned together, so once step is known to be set, total may be
    // dereferenced too.
    if (!step || !*step || !*total || !loss || !*loss) return std::nullopt;
    return TrainStep{**step, **total, **loss};
}

std::string path_text(const fs::path& path) { return vx::utf8::lossy(path.string()); }

namespace {

void set_step(TrainLineReading& r, std::optional<TrainStep> step) {
    r.step = step;
    // A total of 0 leaves the progress unset instead of dividing by zero. A step past the total,
    // such as 1200 of 1000, is held at 1.
    if (step && step->total > 0) r.progress = std::min(1.0f, float(step->step) / float(step->total));
}

struct PhaseRule {
    std::string_view marker;
    std::string_view phase;
};

// The order of the rules decides, not the position in the line: if two markers occur, the one
// listed first wins.
std::optional<std::string_view> first_phase(std::string_view line, std::initializer_list<PhaseRule> rules) {
    for (const auto& r : rules)
        if (line.find(r.marker) != std::string_view::npos) return r.phase;
    return std::nullopt;
}

}  // namespace

TrainLineReading read_voice_train_line(std::string_view line) {
    TrainLineReading r;
    set_step(r, parse_voice_train_progress(line));
    if (r.step) r.step_text = fmt::format(msg::kVoiceStepText, r.step->step, r.step->total, r.step->loss);
    r.phase = first_phase(line, {{"loading dataset", msg::kPhaseVoiceDataset}, {"trainable vars", msg::kPhaseVoiceInit}});
    // A line that announces a phase is not taken as the finish, even if it also contains the
    // finish text.
    r.done = !r.phase && line.find("training done") != std::string_view::npos;
    return r;
}

TrainLineReading read_lora_train_line(std::string_view line) {
    TrainLineReading r;
    set_step(r, parse_lora_train_progress(line));
    if (r.step) r.step_text = fmt::format(msg::kLoraStepText, r.step->step, r.step->total, r.step->loss);
    r.phase = first_phase(line, {{"T5 encoding", msg::kPhaseT5},
                                 {"CLIP encoding", msg::kPhaseClip},
                                 {"VAE encoding", msg::kPhaseVae},
                                 {"loading FLUX", msg::kPhaseFlux},
                                 {"LoRA trainable params", msg::kPhaseLora}});
    // Either text marks the end. run_trainer still reads to the end of the output and requires a
    // non-empty weights file before it reports success.
    r.done = line.find("training done") != std::string_view::npos || line.find("saved LoRA") != std::string_view::npos;
    return r;
}

bool is_existing_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec);
}

// True when meta.json is an object with a text member "audio". A missing, unreadable or malformed
// file counts as not being a reference voice.
bool is_reference_voice(const fs::path& voice_dir) {
    auto text = vx::read_file(voice_dir / "meta.json", vx::read_limits::kJsonDocument);
    if (!text) return false;
    auto json = vx::json::parse(*text);
    if (!json || !json->is_object()) return false;
    auto audio = json->find("audio");
    return audio != json->end() && audio->is_string();
}

std::expected<VoiceTrainPlan, std::string> check_voice_train_request(const VoiceTrainRequest& request) {
    const std::string name = sanitize_name(request.name);
    // sanitize_name turns a blank name into "_", so that result is treated as no name. A voice
    // really called "_" is refused as well.
    if (name.empty() || name == "_") return std::unexpected(std::string(msg::kEmptyVoiceName));
    if (!is_existing_dir(request.data_dir)) return std::unexpected(fmt::format(msg::kDatasetMissing, request.data_dir));
    VoiceTrainPlan plan;
    plan.voice_dir = voice_library_dir() / name;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone also counts as an
    // existing decoder and blocks the run.
    if (fs::exists(fs::symlink_status(plan.voice_dir / "flow_decoder.safetensors", ec)))
        return std::unexpected(fmt::format(msg::kFlowDecoderExists, name));
    // Written as a comparison so that zero, negative numbers and NaN all end up at 1e-6; NaN fails
    // every comparison. There is no upper limit.
    plan.lr = request.lr > 1e-6 ? request.lr : 1e-6;
    plan.steps = request.steps == 0 ? 1 : std::min<uint32_t>(request.steps, 100000);
    return plan;
}

std::expected<LoraTrainPlan, std::string> lora_output_path(const LoraTrainRequest& request) {
    if (!is_existing_dir(request.data_dir)) return std::unexpected(fmt::format(msg::kDatasetMissing, request.data_dir));
    LoraTrainPlan plan;
    plan.data_dir = request.data_dir;
    const std::string_view out = vx::paths::trim_white_space(request.out_path);
    plan.out_path = out.empty() ? vx::paths::app_root() / "character" / "lora" / "role.safetensors" : fs::path(out);
    // The trainer overwrites this file: only an adapter file is a fit target.
    std::string ext = plan.out_path.extension().string();
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Joining with app_root() gives a relative path its base and leaves an absolute path as it is.
    // A file named just ".safetensors" is refused too, since std::filesystem sees no extension in
    // it.
    if (ext != ".safetensors" || is_existing_dir(vx::paths::app_root() / plan.out_path))
        return std::unexpected(fmt::format(msg::kLoraOutPathInvalid, out));
    plan.lr = request.lr > 1e-6 ? request.lr : 1e-6;
    plan.steps = request.steps == 0 ? 1 : std::min<uint32_t>(request.steps, 100000);
    // Keeps the size within 256 to 1024: 128 becomes 256 and 2048 becomes 1024.
    plan.size = std::clamp<uint32_t>(request.size, 256, 1024);
    return plan;
}

namespace {
// Guards g_names, which take() and the destructor change from whichever threads run them.
std::mutex g_names_mutex;
std::set<std::string, std::less<>> g_names;
}  // namespace

// The insert both tests and claims the name under one lock, so two callers cannot both get it.
// Names are compared exactly as passed, so callers must agree on one spelling. Moving a hold must
// leave name_ empty in the source: the local hold is destroyed before the lock is released, and a
// name left in it would lock the same mutex again and give up the claim.
std::expected<TrainingNameHold, std::string> TrainingNameHold::take(const std::string& name) {
    std::lock_guard lock(g_names_mutex);
    if (!g_names.insert(name).second) return std::unexpected(fmt::format(msg::kVoiceBusy, name));
    TrainingNameHold hold;
    hold.name_ = name;
    return hold;
}

TrainingNameHold::~TrainingNameHold() {
    // An empty name_ means this object owns no claim, so there is nothing to release.
    if (!name_) return;
    std::lock_guard lock(g_names_mutex);
    g_names.erase(*name_);
}

}  // namespace vx::app::train
