// How a command obtains one argument: the argument specs (payload value
// required or optional, injected state, app handle, channel), their kind
// names for the table, and the decoding with its failure texts. The table
// rows of every feature are built from these specs.
#pragma once

#include "vx/command/command_messages.h"
#include "vx/command/state.h"
#include "vx/events/events.h"
#include "vx/json.h"
#include "vx/record.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx::app {

// What an invocation carries: named arguments, or a raw byte body (which no
// command reads; an argument read from it fails).
struct Payload {
    Json args = Json::object();
    std::optional<std::string> raw;
};

using Reply = std::expected<Json, std::string>;  // the JSON result, or the rejection text

}  // namespace vx::app

namespace vx::command {

using app::AppHandle;
using app::ChannelSender;
using app::Payload;
using app::Reply;
using app::StateRegistry;

// One invocation as the arguments see it: the command item's name and payload.
struct Call {
    std::string_view command;
    const Payload& payload;
    const StateRegistry* state;  // null before the dispatcher is started
};

// ---- argument specs ----

template <class T>
struct Req {  // payload value, required
    std::string_view key;
};
template <class T>
struct Opt {  // payload value, optional: absent or null is none
    std::string_view key;
};
template <class S>
struct Inject {  // managed state by type; `key` names it in failure texts
    std::string_view key;
};
// A record whose fields are payload values of their own: each is obtained
// by its key from the payload, in the table's order, as Req (a required
// field) or Opt (an optional one) would obtain it.
template <class R>
struct Fields {};
struct App {};  // the app handle
struct Chan {   // a streaming channel
    std::string_view key;
};

template <class T>
Req<T> req(std::string_view key) {
    return {key};
}
template <class T>
Opt<T> opt(std::string_view key) {
    return {key};
}
template <class S>
Inject<S> inject(std::string_view key) {
    return {key};
}
template <class R>
Fields<R> fields() {
    return {};
}

// The value a spec yields.
template <class Spec>
struct value_of;
template <class T>
struct value_of<Req<T>> {
    using type = T;
};
template <class T>
struct value_of<Opt<T>> {
    using type = std::optional<T>;
};
template <class S>
struct value_of<Inject<S>> {
    using type = S*;
};
template <class R>
struct value_of<Fields<R>> {
    using type = R;
};
template <>
struct value_of<App> {
    using type = AppHandle;
};
template <>
struct value_of<Chan> {
    using type = ChannelSender;
};

// ---- kind names ----

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
std::string kind_name() {
    if constexpr (std::is_same_v<T, bool>)
        return "boolean";
    else if constexpr (std::is_same_v<T, std::string>)
        return "text";
    else if constexpr (std::is_same_v<T, Json>)
        return "JSON value";
    else if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
        return "bytes";
    else if constexpr (is_vector<T>::value)
        return "list of " + kind_name<typename T::value_type>();
    else if constexpr (std::is_integral_v<T>)
        return std::string(json_detail::integer_name<T>());
    else if constexpr (std::is_same_v<T, float>)
        return "f32";
    else if constexpr (std::is_same_v<T, double>)
        return "f64";
    else
        return vx::record_expectation<T>();
}

// ---- obtaining ----

using Obtained = std::expected<void, std::string>;

inline std::string invalid_args(const Call& c, std::string_view key, std::string_view inner) {
    return fmt::format(app::msg::kInvalidArgs, key, c.command, inner);
}

// The payload member named `key`, or null. A payload that is not an object
// has no members.
inline const Json* member(const Call& c, std::string_view key) {
    const Json& args = c.payload.args;
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

template <class T>
Obtained decode_into(const Call& c, std::string_view key, const Json& value, T& out) {
    std::string err;
    if (!json_detail::Codec<T>::read(value, out, err, {}))
        return std::unexpected(invalid_args(c, key, err));
    return {};
}

inline Obtained bytes_payload(const Call& c, std::string_view key) {
    return std::unexpected(
        invalid_args(c, key, fmt::format(app::msg::kBytesPayload, c.command, key)));
}

inline Obtained missing_key(const Call& c, std::string_view key) {
    return std::unexpected(
        invalid_args(c, key, fmt::format(app::msg::kMissingKey, c.command, key)));
}

template <class T>
Obtained obtain(const Call& c, const Req<T>& spec, T& out) {
    if (c.payload.raw) return bytes_payload(c, spec.key);
    const Json* v = member(c, spec.key);
    if (!v) return missing_key(c, spec.key);
    return decode_into(c, spec.key, *v, out);
}

template <class T>
Obtained obtain(const Call& c, const Opt<T>& spec, std::optional<T>& out) {
    if (c.payload.raw) return bytes_payload(c, spec.key);
    const Json* v = member(c, spec.key);
    if (!v || v->is_null()) {
        out.reset();
        return {};
    }
    return decode_into(c, spec.key, *v, out.emplace());
}

template <class S>
Obtained obtain(const Call& c, const Inject<S>& spec, S*& out) {
    out = c.state ? c.state->get<S>() : nullptr;
    if (!out) return std::unexpected(fmt::format(app::msg::kStateNotManaged, spec.key, c.command));
    return {};
}

template <class R>
Obtained obtain(const Call& c, const Fields<R>&, R& out) {
    if (c.payload.raw) return bytes_payload(c, json_detail::table_of<R>().key(0));
    Obtained ok;
    json_detail::each_field(json_detail::table_of<R>(), [&](auto, const auto& f) {
        using F = std::decay_t<decltype(f)>;
        auto& m = out.*(f.member);
        const Json* v = member(c, f.key);
        if (v && !(F::is_optional && v->is_null())) {
            ok = decode_into(c, f.key, *v, m);
        } else if (f.absent == Absent::required) {
            ok = missing_key(c, f.key);
        } else if (f.default_value) {
            m = *f.default_value;
        } else if constexpr (F::is_optional) {
            m.reset();
        }
        return ok.has_value();
    });
    return ok;
}

inline Obtained obtain(const Call&, const App&, AppHandle&) {
    return {};
}

// "__CHANNEL__:" followed by a decimal id that fits 64 bits.
inline std::optional<uint64_t> channel_id(std::string_view s) {
    if (!s.starts_with(app::kChannelPrefix)) return std::nullopt;
    s.remove_prefix(app::kChannelPrefix.size());
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return id;
}

Obtained obtain(const Call& c, const Chan& spec, ChannelSender& out);

// ---- running a command ----

// Obtains every argument in order (the first failure ends it), then runs the
// body with the values.
template <class Body, class... Specs>
Reply run_command(const Call& c, const Body& body, const std::tuple<Specs...>& specs) {
    std::tuple<typename value_of<Specs>::type...> values{};
    Obtained ok;
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((ok = ok ? obtain(c, std::get<I>(specs), std::get<I>(values)) : ok), ...);
    }
    (std::index_sequence_for<Specs...>{});
    if (!ok) return std::unexpected(std::move(ok.error()));
    return std::apply([&](auto&... v) { return body(c, v...); }, values);
}

// Turns a body's result into the reply: a value by its JSON form, none as null.
template <class T>
Reply to_reply(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>)
        return Json(nullptr);
    else if constexpr (std::is_same_v<T, Json>)
        return std::move(*r);
    else
        return vx::to_json_value(*r);
}

}  // namespace vx::command
