// The command table as the dispatcher runs it: each command's description
// (CommandInfo) and its arm, made from one declaration per command in
// command_table.cpp. Internal to the dispatcher.
#pragma once

#include "vx/dispatch/args.h"

#include <functional>
#include <vector>

namespace vx::app::dispatch_detail {

struct Command {
    CommandInfo info;
    std::function<Reply(const Call&)> run;  // obtains the arguments, runs the body
};

// The 140 commands in table order, built once.
const std::vector<Command>& commands();

// The body of a command on the "not available" list: its arguments have been
// obtained; it answers "{name} is not available in this build yet".
struct NotYet {
    template <class... V>
    Reply operator()(const Call& c, V&...) const {
        return std::unexpected(fmt::format(fmt::runtime(msg::kNotAvailable), c.command));
    }
};

template <class S> constexpr std::string_view state_name = "?";
template <> constexpr std::string_view state_name<kernel::Kernel> = "Kernel";
template <> constexpr std::string_view state_name<LipSyncState> = "LipSyncState";
template <> constexpr std::string_view state_name<Ltx2State> = "Ltx2State";
template <> constexpr std::string_view state_name<ImageTaskState> = "ImageTaskState";
template <> constexpr std::string_view state_name<Cosyvoice3State> = "Cosyvoice3State";
template <> constexpr std::string_view state_name<IndexttsState> = "IndexttsState";
template <> constexpr std::string_view state_name<IndexttsTrainState> = "IndexttsTrainState";
template <> constexpr std::string_view state_name<MuseTalkState> = "MuseTalkState";
template <> constexpr std::string_view state_name<LivePortraitState> = "LivePortraitState";
template <> constexpr std::string_view state_name<TrainState> = "TrainState";
template <> constexpr std::string_view state_name<VoiceTrainState> = "VoiceTrainState";
template <> constexpr std::string_view state_name<FlowState> = "FlowState";
template <> constexpr std::string_view state_name<SynthesisState> = "SynthesisState";
template <> constexpr std::string_view state_name<ServiceDir> = "ServiceDir";
template <> constexpr std::string_view state_name<RunQueue> = "RunQueue";
template <> constexpr std::string_view state_name<ModelDownloads> = "ModelDownloads";
template <> constexpr std::string_view state_name<PluginInstalls> = "PluginInstalls";

template <class T> ArgInfo arg_info(const Req<T>& s) { return {s.key, kind_name<T>(), true, false}; }
template <class T> ArgInfo arg_info(const Opt<T>& s) { return {s.key, "optional " + kind_name<T>(), false, false}; }
template <class S> ArgInfo arg_info(const Inject<S>& s) {
    return {s.key, "state " + std::string(state_name<S>), true, true};
}
inline ArgInfo arg_info(const App&) { return {"app", "app", true, true}; }
inline ArgInfo arg_info(const Chan& s) { return {s.key, "channel", true, false}; }

// One table row: name, mode, body and the argument specs in order.
template <class Body, class... Specs>
Command command(std::string_view name, Mode mode, Body body, Specs... specs) {
    Command c;
    c.info.name = name;
    c.info.mode = mode;
    c.info.available = !std::is_same_v<Body, NotYet>;
    (c.info.args.push_back(arg_info(specs)), ...);
    c.run = [body = std::move(body), specs = std::tuple<Specs...>(specs...)](const Call& call) {
        return run_command(call, body, specs);
    };
    return c;
}

}  // namespace vx::app::dispatch_detail
