// Readers of the image requests: each decodes the command argument's value
// with the record's field table and hands back the record or the failure text.
#include "vx/requests/image.h"

namespace vx::app {

std::expected<T2IRequest, std::string> t2i_request_from_value(const Json& value) {
    return vx::from_json_value<T2IRequest>(value);
}
std::expected<I2IRequest, std::string> i2i_request_from_value(const Json& value) {
    return vx::from_json_value<I2IRequest>(value);
}
std::expected<PortraitRequest, std::string> portrait_request_from_value(const Json& value) {
    return vx::from_json_value<PortraitRequest>(value);
}
std::expected<LegacyT2IRequest, std::string> legacy_t2i_request_from_value(const Json& value) {
    return vx::from_json_value<LegacyT2IRequest>(value);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(LegacyT2IRequest)

}  // namespace vx::app
