// The channel argument: the payload text "__CHANNEL__:<id>" becomes the
// sender of that channel.
#include "vx/command/args.h"

namespace vx::command {

Obtained obtain(const Call& c, const Chan& spec, ChannelSender& out) {
    if (c.payload.raw) return bytes_payload(c, spec.key);
    const Json* v = member(c, spec.key);
    if (!v) return missing_key(c, spec.key);
    std::optional<uint64_t> id =
        v->is_string() ? channel_id(v->get_ref<const std::string&>()) : std::nullopt;
    if (!id) {
        std::string shown = v->is_string() ? v->get<std::string>() : vx::json::write(*v);
        return std::unexpected(fmt::format(app::msg::kInvalidChannel, shown, app::kChannelPrefix));
    }
    out.id = *id;
    return {};
}

}  // namespace vx::command
