// One row of the command table: a command's description (name, mode, the
// arguments in the order they are obtained) and its arm,
// made by command() from the body and the argument specs. Each feature
// returns its rows from its own <feature>_commands.cpp (declared in rows.h).
#pragma once

#include "vx/command/args.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

enum class Mode { sync, async };

struct ArgInfo {
    std::string_view key;  // payload key, or the injected parameter's name
    std::string
        kind;  // "text", "optional u32", "struct T2IRequest", "state FlowState", "app", "channel"
    bool required = true;  // payload arguments only; injected ones are always there
    bool injected = false;
};

struct CommandInfo {
    std::string_view name;
    Mode mode = Mode::async;
    std::vector<ArgInfo> args;  // in the order they are obtained
};

}  // namespace vx::app

namespace vx::command {

using app::ArgInfo;
using app::CommandInfo;
using app::Mode;

struct Command {
    CommandInfo info;
    std::function<Reply(const Call&)> run;  // obtains the arguments, runs the body
};

using Rows = std::vector<Command>;

inline constexpr Mode S = Mode::sync;
inline constexpr Mode A = Mode::async;

// The injected kernel, and a feature's task table, under their usual keys.
inline Inject<kernel::Kernel> kernel_arg() {
    return {"kernel"};
}
template <class S>
Inject<S> tasks() {
    return {"tasks"};
}

template <class T>
ArgInfo arg_info(const Req<T>& s) {
    return {s.key, kind_name<T>(), true, false};
}
template <class T>
ArgInfo arg_info(const Opt<T>& s) {
    return {s.key, "optional " + kind_name<T>(), false, false};
}
template <class S>
ArgInfo arg_info(const Inject<S>& s) {
    return {s.key, "state " + std::string(app::state_name<S>), true, true};
}
// The rows of a record's fields, as Req or Opt would describe them.
template <class R>
std::vector<ArgInfo> arg_infos(const Fields<R>&) {
    std::vector<ArgInfo> out;
    json_detail::each_field(json_detail::table_of<R>(), [&](auto, const auto& f) {
        using F = std::decay_t<decltype(f)>;
        using M = typename F::member_type;
        if constexpr (F::is_optional)
            out.push_back({f.key, "optional " + kind_name<typename M::value_type>(), f.absent == Absent::required,
                           false});
        else
            out.push_back({f.key, kind_name<M>(), f.absent == Absent::required, false});
        return true;
    });
    return out;
}
template <class Spec>
std::vector<ArgInfo> arg_infos(const Spec& s) {
    return {arg_info(s)};
}

inline ArgInfo arg_info(const App&) {
    return {"app", "app", true, true};
}
inline ArgInfo arg_info(const Chan& s) {
    return {s.key, "channel", true, false};
}

// One table row: name, mode, body and the argument specs in order.
template <class Body, class... Specs>
Command command(std::string_view name, Mode mode, Body body, Specs... specs) {
    Command c;
    c.info.name = name;
    c.info.mode = mode;
    ([&] {
        for (auto& a : arg_infos(specs)) c.info.args.push_back(std::move(a));
    }(), ...);
    c.run = [body = std::move(body), specs = std::tuple<Specs...>(specs...)](const Call& call) {
        return run_command(call, body, specs);
    };
    return c;
}

}  // namespace vx::command
