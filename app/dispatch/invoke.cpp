// invoke(): one command through the dispatcher, waiting for its answer (an
// asynchronous command is awaited on the calling thread), with the text the
// shell gives a name that is not a command.
#include "vx/dispatch/invoke.h"

#include "vx/dispatch/dispatch_messages.h"
#include "vx/dispatch/dispatch.h"

#include <fmt/format.h>

#include <future>

namespace vx::app {

std::expected<Json, std::string> invoke(std::string_view command, const Json& args) {
    std::promise<Reply> answered;
    std::future<Reply> reply = answered.get_future();
    Payload payload;
    payload.args = args.is_null() ? Json::object() : args;
    if (!dispatch(command, std::move(payload), [&answered](Reply r) { answered.set_value(std::move(r)); }))
        return std::unexpected(fmt::format(fmt::runtime(msg::kCommandNotFound), command));
    return reply.get();
}

}  // namespace vx::app
