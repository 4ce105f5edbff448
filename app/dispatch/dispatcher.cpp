// The dispatcher: the name matcher (by length, then bytes, no allocation), the
// synchronous and asynchronous arms, the managed state in force and the set
// of objects it starts with.
// It holds no lock while a command runs; the state objects carry their own.
#include "vx/cosyvoice3/cosyvoice3_tasks.h"
#include "vx/dispatch/command_table.h"
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/dispatch_messages.h"
#include "vx/events/events.h"
#include "vx/flow/queue/run_queue.h"
#include "vx/flow/run/flow_state.h"
#include "vx/flow/nodes/register_nodes.h"
#include "vx/flow/workers/service_dir.h"
#include "vx/generate/image_tasks.h"
#include "vx/indextts_train/indextts_train.h"
#include "vx/indextts/indextts_tasks.h"
#include "vx/kernel/kernel.h"
#include "vx/lipsync/lipsync_tasks.h"
#include "vx/liveportrait/liveportrait_tasks.h"
#include "vx/ltx2/ltx2_tasks.h"
#include "vx/log.h"
#include "vx/musetalk/musetalk_tasks.h"
#include "vx/task.h"
#include "vx/text_file/text_file.h"
#include "vx/train/lora.h"
#include "vx/train/voice_train.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

namespace vx::app {

namespace dispatch_detail {

namespace {

constexpr size_t kMinName = 3;
constexpr size_t kMaxName = 28;

// Command indices grouped by name length, built once from the table.
struct NameIndex {
    std::array<std::vector<uint16_t>, kMaxName + 1> by_length;
    std::vector<CommandInfo> infos;
    NameIndex() {
        const auto& t = commands();
        for (size_t i = 0; i < t.size(); ++i) {
            size_t n = t[i].info.name.size();
            if (n >= kMinName && n <= kMaxName) by_length[n].push_back(static_cast<uint16_t>(i));
            infos.push_back(t[i].info);
        }
    }
};
const NameIndex& name_index() {
    static const NameIndex index;
    return index;
}

const Command* match(std::string_view name) {
    if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
    const auto& t = commands();
    for (uint16_t i : name_index().by_length[name.size()])
        if (std::memcmp(t[i].info.name.data(), name.data(), name.size()) == 0) return &t[i];
    return nullptr;
}

// The managed state in force; each invocation keeps the set it started with.
std::atomic<std::shared_ptr<StateRegistry>> g_state;
std::mutex g_start_mutex;

// Payload keys whose text (or list of texts) becomes a file or folder path. A
// NUL would cut the path short at the system call and name another file.
constexpr std::string_view kPathKeys[] = {"path",  "video",  "videoPath", "audio",   "audioPath",
                                          "input", "output", "out",       "outDir",  "folderPath",
                                          "parts", "sources", "fileName", "outName"};

bool holds_nul(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (!v.is_array()) return false;
    for (const auto& item : v)
        if (item.is_string() && item.get_ref<const std::string&>().find('\0') != std::string::npos) return true;
    return false;
}

// The refusal of a path argument holding a NUL, or none.
std::optional<std::string> nul_path_refusal(std::string_view command, const Payload& payload) {
    if (payload.raw || !payload.args.is_object()) return std::nullopt;
    for (std::string_view key : kPathKeys) {
        auto it = payload.args.find(std::string(key));
        if (it == payload.args.end() || !holds_nul(*it)) continue;
        // The text-file commands answer a path that names nothing with the system's text.
        if (command == "read_text_file" || command == "write_text_file")
            return text_file::os_error_text(ENOENT);
        return fmt::format(msg::kNulInPath, key, command);
    }
    return std::nullopt;
}

Reply run_guarded(const Command& cmd, const Payload& payload, const StateRegistry* state) {
    if (auto refusal = nul_path_refusal(cmd.info.name, payload)) return std::unexpected(std::move(*refusal));
    Call call{cmd.info.name, payload, state};
    try {
        return cmd.run(call);
    } catch (const std::exception& e) {
        VX_ERROR("vexlume", "command {} ended abnormally: {}", cmd.info.name, e.what());
        return std::unexpected(fmt::format("command {} ended abnormally: {}", cmd.info.name, e.what()));
    } catch (...) {
        VX_ERROR("vexlume", "command {} ended abnormally", cmd.info.name);
        return std::unexpected(fmt::format("command {} ended abnormally", cmd.info.name));
    }
}

}  // namespace
}  // namespace dispatch_detail

using namespace dispatch_detail;

std::shared_ptr<StateRegistry> make_managed_state(const kernel::Kernel& kernel) {
    flow::register_node_families();  // node operations run in flow_run, which starts here
    auto r = std::make_shared<StateRegistry>();
    r->put(std::make_shared<kernel::Kernel>(kernel));
    r->put(std::make_shared<LipSyncState>());
    r->put(std::make_shared<Ltx2State>());
    r->put(std::make_shared<ImageTaskState>());
    r->put(std::make_shared<Cosyvoice3State>());
    r->put(std::make_shared<IndexttsState>());
    r->put(std::make_shared<IndexttsTrainState>());
    r->put(std::make_shared<MuseTalkState>());
    r->put(std::make_shared<LivePortraitState>());
    r->put(std::make_shared<TrainState>());
    r->put(std::make_shared<VoiceTrainState>());
    r->put(std::make_shared<FlowState>());
    r->put(std::make_shared<SynthesisState>());
    r->put(process_service_dir());
    r->put(std::make_shared<RunQueue>());
    r->put(std::make_shared<ModelDownloads>());
    r->put(std::make_shared<PluginInstalls>());
    return r;
}

void start_dispatcher(const kernel::Kernel& kernel) {
    std::lock_guard lock(g_start_mutex);
    if (!g_state.load()) g_state.store(make_managed_state(kernel));
}

void restart_dispatcher(const kernel::Kernel& kernel) {
    std::lock_guard lock(g_start_mutex);
    g_state.store(make_managed_state(kernel));
}

void stop_dispatcher() {
    std::lock_guard lock(g_start_mutex);
    g_state.store(nullptr);
}

std::shared_ptr<StateRegistry> managed_state() { return g_state.load(); }

bool dispatch(std::string_view command, Payload payload, Answer answer) {
    const Command* cmd = match(command);
    if (!cmd) return false;
    std::shared_ptr<StateRegistry> state = g_state.load();
    if (cmd->info.mode == Mode::sync) {
        answer(run_guarded(*cmd, payload, state.get()));
        return true;
    }
    // The task takes over the whole invocation; it decodes when it runs.
    vx::post(std::string(cmd->info.name),
             [cmd, payload = std::move(payload), answer = std::move(answer), state = std::move(state)]() mutable {
                 answer(run_guarded(*cmd, payload, state.get()));
             });
    return true;
}

std::span<const CommandInfo> command_table() { return name_index().infos; }

const CommandInfo* find_command(std::string_view name) {
    const Command* c = match(name);
    return c ? &name_index().infos[static_cast<size_t>(c - commands().data())] : nullptr;
}

}  // namespace vx::app
