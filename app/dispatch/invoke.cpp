// invoke(): one command through the dispatcher, waiting for its answer (an
// asynchronous command is awaited on the calling thread), with the text the
// shell gives a name that is not a command.
#include "vx/dispatch/invoke.h"

#include "vx/dispatch/dispatch_messages.h"
#include "vx/dispatch/dispatch.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vx::app {

std::expected<Json, std::string> invoke(std::string_view command, const Json& args) {
    // The answer lands in this frame; the caller waits here until it has.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Reply> reply;
    Payload payload;
    payload.args = args.is_null() ? Json::object() : args;
    if (!dispatch(command, std::move(payload), [&](Reply r) {
            std::lock_guard lock(mu);
            reply.emplace(std::move(r));
            cv.notify_one();
        }))
        return std::unexpected(fmt::format(msg::kCommandNotFound, command));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reply.has_value(); });
    return std::move(*reply);
}

}  // namespace vx::app
