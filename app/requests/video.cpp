// Reader of the LTX-2 video request: decodes the command argument's value
// with the record's field table.
#include "vx/requests/video.h"

namespace vx::app {

std::expected<Ltx2Request, std::string> ltx2_request_from_value(const Json& value) {
    return vx::from_json_value<Ltx2Request>(value);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(Ltx2Request)

}  // namespace vx::app
