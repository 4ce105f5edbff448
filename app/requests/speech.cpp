// Readers of the speech requests: each decodes the command argument's value
// with the record's field table and hands back the record or the failure text.
#include "vx/requests/speech.h"

namespace vx::app {

std::expected<Cosyvoice3Request, std::string> cosyvoice3_request_from_value(const Json& value) {
    return vx::from_json_value<Cosyvoice3Request>(value);
}
std::expected<Cosyvoice3BatchRequest, std::string> cosyvoice3_batch_request_from_value(const Json& value) {
    return vx::from_json_value<Cosyvoice3BatchRequest>(value);
}
std::expected<TTSRequest, std::string> tts_request_from_value(const Json& value) {
    return vx::from_json_value<TTSRequest>(value);
}
std::expected<IndexttsRequest, std::string> indextts_request_from_value(const Json& value) {
    return vx::from_json_value<IndexttsRequest>(value);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(Cosyvoice3Request)
VX_RECORD_INSTANTIATE(Cosyvoice3BatchRequest)
VX_RECORD_INSTANTIATE(IndexttsRequest)

}  // namespace vx::app
