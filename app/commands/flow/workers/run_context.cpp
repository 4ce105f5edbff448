// The run context: pid set, worker table from settings and plugins, worker
// command parsing, built-in worker locations, log and artifact names, pid
// guards, work folders and reply paths; the routing behind the node runner is
// node_dispatch.cpp.
// Worker processes themselves are started in worker_io.cpp and
// worker_session.cpp.
#include "vx/flow/workers/run_context.h"

#include "vx/data_layout.h"
#include "vx/catalog/path_params.h"
#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/workers_messages.h"
#include "vx/flow/workers/worker_session.h"

#include <fmt/format.h>

#include "vx/shell/output_dirs.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace vx::app::flow {

// ---- pid set ----

void PidSet::insert(uint32_t pid) {
    std::lock_guard lock(mu_);
    ids_.insert(pid);
}
// Erasing an absent pid does nothing, so a guard may still release a pid that take() has already
// handed out.
void PidSet::erase(uint32_t pid) {
    std::lock_guard lock(mu_);
    ids_.erase(pid);
}
bool PidSet::contains(uint32_t pid) const {
    std::lock_guard lock(mu_);
    return ids_.count(pid) != 0;
}
// Copies the set under the lock so the caller can walk the list without holding it. The set may
// have changed by the time the list is read.
std::vector<uint32_t> PidSet::snapshot() const {
    std::lock_guard lock(mu_);
    return {ids_.begin(), ids_.end()};
}
// Copying and clearing share one hold of the lock: a pid inserted at the same moment is either in
// the returned list or still in the set, never lost between the two steps.
std::vector<uint32_t> PidSet::take() {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> out(ids_.begin(), ids_.end());
    ids_.clear();
    return out;
}

// ---- worker table ----

namespace {

// Decodes one UTF-8 code point at s[i] (valid input assumed; a bad byte
// counts as one non-space character).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the one-byte test below;
    // the cast prevents that.
    const auto c = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0;
    };
    if (c < 0x80) {
        len = 1;
        return c;
    }
    // The lead byte gives the top bits and each following byte six more. U+00A0 is C2 A0: 0x02 <<
    // 6 is 0x80, and the low six bits of A0 are 0x20, giving 0xA0.
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
        len = 2;
        return ((c & 0x1F) << 6) | cont(1);
    }
    if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
        len = 3;
        return ((c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
        len = 4;
        return ((c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    // A stray or cut-off byte still advances by one, so the caller's loop always ends. 0xFFFD is
    // neither a quote nor white space, so the byte stays part of its word.
    len = 1;
    return 0xFFFD;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

// An absolute program is kept, one with a separator is taken relative to base, and a bare name
// stays bare. A backslash counts as a separator on every platform, so workers\ltx2.exe also lands
// under base.
fs::path resolve_program_path(std::string_view program, const fs::path& base) {
    if (program.empty()) return {};
    fs::path p{std::string(program)};
    if (p.is_absolute()) return p;
    if (program.find('/') != std::string_view::npos || program.find('\\') != std::string_view::npos)
        return base / p;
    return p;
}

// Splits the text at white space outside double quotes. A quote only toggles the quoted state and
// may sit inside a word, so "a\b c"d is the single word a\b cd, with the backslash kept. An
// unclosed quote runs to the end of the text, and empty quotes add no word. Returns nullopt when
// no word is left.
std::optional<WorkerSpec> parse_worker_command(std::string_view value, const fs::path& base) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, in_word = false;
    for (std::size_t i = 0; i < value.size();) {
        std::size_t len;
        const char32_t c = code_point_at(value, i, len);
        if (c == U'"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && is_white_space(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // word is appended.
            word.clear();
            in_word = false;
        } else {
            // Copies the original bytes rather than the decoded character, so even malformed input
            // reaches the worker unchanged.
            word.append(value.substr(i, len));
            in_word = true;
        }
        i += len;
    }
    // The last word has no white space after it to push it, so it is added here.
    if (in_word && !word.empty()) words.push_back(std::move(word));
    if (words.empty()) return std::nullopt;
    WorkerSpec spec;
    // Only the first word is resolved against base; arguments that look like relative paths are
    // passed on as typed.
    spec.program = resolve_program_path(words.front(), base);
    spec.args.assign(words.begin() + 1, words.end());
    return spec;
}

// Settings go in first and plugins second, both with insert_or_assign, so a plugin replaces a
// setting for the same worker and the last of two plugins with one name wins. A blank setting adds
// no entry, which leaves the worker to the built-in location in resolve_worker_exe.
WorkerTable build_worker_table(const SettingLookup& setting, const fs::path& data_home,
                               const std::vector<WorkerPlugin>& plugins) {
    WorkerTable table;
    for (const auto& w : kWorkerSettings) {
        auto value = setting ? setting(w.key) : std::nullopt;
        if (!value || value->empty()) continue;
        if (auto spec = parse_worker_command(*value, data_home)) table.insert_or_assign(std::string(w.worker), *spec);
    }
    for (const auto& plugin : plugins) {
        // front() needs a non-empty command. Skipping also leaves an earlier entry of the same
        // name in place.
        if (plugin.command.empty()) continue;
        WorkerSpec spec;
        // A relative plugin program is resolved against data_home, not against the plugin's own
        // folder, which is only carried along in the spec.
        spec.program = resolve_program_path(plugin.command.front(), data_home);
        spec.args.assign(plugin.command.begin() + 1, plugin.command.end());
        spec.folder = plugin.folder;
        table.insert_or_assign(plugin.name, std::move(spec));
    }
    return table;
}

WorkerTable build_worker_table(const kernel::Kernel& kernel, const fs::path& data_home,
                               const std::vector<WorkerPlugin>& plugins) {
    return build_worker_table([&](std::string_view key) { return kernel.config_value(key); }, data_home, plugins);
}

// Finds the key by worker name, which can differ from the key's own prefix; nullopt means that no
// setting exists for this worker.
std::optional<std::string_view> worker_setting_key(std::string_view worker) {
    for (const auto& w : kWorkerSettings)
        if (w.worker == worker) return w.key;
    return std::nullopt;
}

// Three workers share one target folder under data_home; each of the others has its own, such as
// ltx2-worker/target/release/vexlume-ltx2-worker inside the worker place. The path is only
// composed, with no check that the program exists.
fs::path builtin_worker_exe(const fs::path& data_home, std::string_view worker) {
    const std::string exe = fmt::format("vexlume-{}-worker", worker);
    if (worker == "flux" || worker == "sd15" || worker == "prompt") return layout::path_in(data_home, layout::Place::target) / "release" / exe;
    return layout::path_in(data_home, layout::Place::worker) / fmt::format("{}-worker", worker) / "target" / "release" / exe;
}

TranscribeModels transcribe_model_dirs(const fs::path& data_home) {
    const fs::path base = layout::path_in(data_home, layout::Place::models) / "transcribe";
    fs::path model = base / "sherpa-onnx-paraformer-zh-2023-09-14";
    // With an error_code, a folder that cannot be queried counts as missing instead of throwing.
    // The small model's path is then returned without a check of its own.
    std::error_code ec;
    if (!fs::is_directory(model, ec)) model = base / "sherpa-onnx-paraformer-zh-small-2024-03-09";
    return {model, base / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12" / "model.onnx"};
}

// A table entry is returned whole, with its arguments and folder. The built-in fallback has a
// program only.
WorkerSpec resolve_worker_exe(const WorkerTable& workers, const fs::path& data_home, std::string_view worker) {
    if (auto it = workers.find(worker); it != workers.end()) return it->second;
    WorkerSpec spec;
    spec.program = builtin_worker_exe(data_home, worker);
    return spec;
}

WorkerSpec resolve_worker_exe(const RunContext& run, std::string_view worker) {
    return resolve_worker_exe(run.workers, run.data_home, worker);
}

// ---- names in the run folder ----

std::expected<fs::path, std::string> node_log_path(const RunContext& run, std::string_view worker) {
    const fs::path dir = run.run_dir / "logs";
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kLogDirFailed, ec.message()));
    // Plugin names come from manifests: the file name stays one plain component.
    fs::path path = dir / fmt::format("{}_{}.log", sanitize_name(worker), short_uuid());
    // Creating the empty file now makes an unwritable folder fail here, and the returned path
    // names a file that exists.
    if (auto made = vx::write_file(path, "", 0666); !made)
        return std::unexpected(fmt::format(msg::kLogFileFailed, made.error().message()));
    return path;
}

// Creates the folder but not the file; the caller writes it. The extension is passed without its
// dot, which the format supplies.
std::expected<fs::path, std::string> node_artifact_path(const RunContext& run, std::string_view prefix,
                                                        std::string_view extension) {
    const fs::path dir = run.run_dir / "artifacts";
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kArtifactDirFailed, ec.message()));
    return dir / fmt::format("{}_{}.{}", sanitize_name(prefix), short_uuid(), sanitize_name(extension));
}

// Unlike node_artifact_path, this creates the returned path itself, as a directory.
std::expected<fs::path, std::string> node_artifact_dir(const RunContext& run, std::string_view prefix) {
    const fs::path dir = run.run_dir / "artifacts" / fmt::format("work_{}_{}", sanitize_name(prefix), short_uuid());
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kWorkDirFailed, ec.message()));
    return dir;
}

// The order of names is the priority inside an object, and members that are not texts are passed
// over. The text is not checked in any way, so an empty string also counts as an answer.
std::optional<std::string> reply_output_path(const vx::Json& reply, std::initializer_list<std::string_view> names) {
    auto answer = [&](const vx::Json& candidate) -> std::optional<std::string> {
        if (candidate.is_string()) return candidate.get<std::string>();
        if (!candidate.is_object()) return std::nullopt;
        for (auto name : names)
            if (auto it = candidate.find(name); it != candidate.end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
    };
    if (!reply.is_object()) return std::nullopt;
    // An "output" without a usable text does not end the search; "outputs" is still tried.
    if (auto it = reply.find("output"); it != reply.end())
        if (auto found = answer(*it)) return found;
    if (auto it = reply.find("outputs"); it != reply.end() && it->is_array())
        for (const auto& candidate : *it)
            if (auto found = answer(candidate)) return found;
    return std::nullopt;
}

// ---- pid guards ----

WorkerPidGuard::WorkerPidGuard(std::optional<uint32_t> pid, SharedPids pids) : pid_(pid), pids_(std::move(pids)) {
    // Without a pid or without a set the guard does nothing, so callers need no special case for a
    // worker that has no pid.
    if (pid_ && pids_) pids_->insert(*pid_);
}
// Moving an optional leaves the source engaged, so exchange empties it explicitly. Otherwise
// release() on the source would drop a pid that the new guard still tracks.
WorkerPidGuard::WorkerPidGuard(WorkerPidGuard&& other) noexcept
    : pid_(std::exchange(other.pid_, std::nullopt)), pids_(std::move(other.pids_)) {}
WorkerPidGuard& WorkerPidGuard::operator=(WorkerPidGuard&& other) noexcept {
    if (this != &other) {
        // The pid held so far must leave the set before it is overwritten, or nothing would erase
        // it later. The self-assignment check keeps this call from dropping the guard's own pid.
        release();
        pid_ = std::exchange(other.pid_, std::nullopt);
        pids_ = std::move(other.pids_);
    }
    return *this;
}
void WorkerPidGuard::release() {
    if (pid_ && pids_) pids_->erase(*pid_);
    // Clearing the pid makes a second release() harmless, even if the same number has been
    // inserted again since.
    pid_.reset();
}

WorkerPidGuard track_worker_pid(const RunContext& run, std::optional<uint32_t> pid) {
    return WorkerPidGuard(pid, run.pids);
}

RunContext::~RunContext() = default;

exec::NodeOutcome RunContext::dispatch(const records::NodeType& type, const vx::Json& inputs,
                                       const exec::NodeContext& ctx) {
    // Anchoring builds a new value, so the caller's inputs stay as they were, and the replacement
    // of written places below works on the anchored paths.
    vx::Json args = catalog::anchor_path_inputs(type, inputs, data_home);
    // A remote caller's automatic places are new folders of its own run.
    if (reach)
        args = catalog::own_written_places(type, std::move(args), [&]() -> std::optional<fs::path> {
            auto dir = node_artifact_dir(*this, "out");
            // The error text is dropped here; own_written_places learns only that no folder could
            // be made.
            return dir ? std::optional(std::move(*dir)) : std::nullopt;
        });
    return make_node_dispatch(*this, type, args, ctx);
}

bool RunContext::runs_inline(const records::NodeType& type) const { return node_runs_inline(type); }

// nullopt means that the node may run. Without a reach nothing is checked; otherwise path inputs
// are tested first and written places second, and the first refusal is returned.
std::optional<std::string> RunContext::refuse(const records::NodeType& type, const vx::Json& inputs) const {
    if (!reach) return std::nullopt;
    if (auto refused = catalog::remote_path_refusal(catalog::node_path_texts(type, inputs), *reach)) return refused;
    return catalog::remote_write_refusal(node_written_places(type, inputs), *reach);
}

std::vector<std::string> node_written_places(const records::NodeType& type, const vx::Json& inputs) {
    std::vector<std::string> written = catalog::node_written_texts(type, inputs);
    // Voices are given by name, so each is turned into its path in the voice library to be judged
    // like the other written places.
    for (const std::string& name : catalog::node_voice_names(type, inputs))
        written.push_back((voice_library_dir() / sanitize_name(name)).string());
    if (auto out = plugin_written_place(type, inputs)) written.push_back(std::move(*out));
    return written;
}

}  // namespace vx::app::flow
