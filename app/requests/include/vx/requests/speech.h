// Speech requests: CosyVoice 3 single and batch, the in-process speech
// plugin's TTS request and the IndexTTS request. Only the JSON form and its
// defaults live here; checks of content belong to the commands.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/engine_requests.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vx::app {

using records::TTSRequest;

// The language IndexTTS speaks when a request names none.
inline std::string default_indextts_lang() { return "zh"; }

// `generate_cosyvoice3`: snake_case keys, 1 to 4 elements in the array form.
struct Cosyvoice3Request {
    std::string text;
    std::string prompt_text;
    std::optional<std::string> reference_audio;
    std::optional<std::string> out_path;
    bool operator==(const Cosyvoice3Request&) const = default;
};
VX_RECORD(Cosyvoice3Request,
    vx::field("text", &Cosyvoice3Request::text),
    vx::field("prompt_text", &Cosyvoice3Request::prompt_text).defaulted(),
    vx::field("reference_audio", &Cosyvoice3Request::reference_audio).defaulted(),
    vx::field("out_path", &Cosyvoice3Request::out_path).defaulted())
VX_RECORD_EXTERN(Cosyvoice3Request)

// `generate_cosyvoice3_batch`: 1 to 3 elements in the array form.
struct Cosyvoice3BatchRequest {
    std::vector<std::string> texts;
    std::string prompt_text;
    std::optional<std::string> reference_audio;
    bool operator==(const Cosyvoice3BatchRequest&) const = default;
};
VX_RECORD(Cosyvoice3BatchRequest,
    vx::field("texts", &Cosyvoice3BatchRequest::texts),
    vx::field("prompt_text", &Cosyvoice3BatchRequest::prompt_text).defaulted(),
    vx::field("reference_audio", &Cosyvoice3BatchRequest::reference_audio).defaulted())
VX_RECORD_EXTERN(Cosyvoice3BatchRequest)

// `generate_indextts`: every field after `text` has its default, so 1 to 14
// elements in the array form. Defaults refuse null: only a missing key gives them.
struct IndexttsRequest {
    std::string text;
    std::string lang = default_indextts_lang();
    std::optional<std::string> reference_audio;
    std::optional<std::string> voice;
    std::optional<std::string> emo_audio;
    float emo_alpha = 1.0f;
    float temperature = 0.8f;
    float top_p = 0.8f;
    size_t top_k = 30;
    float repetition_penalty = 10.0f;
    float duration_factor = 1.0f;
    std::optional<uint64_t> seed;
    bool stream = false;
    std::optional<std::string> out_path;
    bool operator==(const IndexttsRequest&) const = default;
};
VX_RECORD(IndexttsRequest,
    vx::field("text", &IndexttsRequest::text),
    vx::field("lang", &IndexttsRequest::lang).defaulted(),
    vx::field("reference_audio", &IndexttsRequest::reference_audio).defaulted(),
    vx::field("voice", &IndexttsRequest::voice).defaulted(),
    vx::field("emo_audio", &IndexttsRequest::emo_audio).defaulted(),
    vx::field("emo_alpha", &IndexttsRequest::emo_alpha).defaulted(),
    vx::field("temperature", &IndexttsRequest::temperature).defaulted(),
    vx::field("top_p", &IndexttsRequest::top_p).defaulted(),
    vx::field("top_k", &IndexttsRequest::top_k).usize().defaulted(),
    vx::field("repetition_penalty", &IndexttsRequest::repetition_penalty).defaulted(),
    vx::field("duration_factor", &IndexttsRequest::duration_factor).defaulted(),
    vx::field("seed", &IndexttsRequest::seed).defaulted(),
    vx::field("stream", &IndexttsRequest::stream).defaulted(),
    vx::field("out_path", &IndexttsRequest::out_path).defaulted())
VX_RECORD_EXTERN(IndexttsRequest)

std::expected<Cosyvoice3Request, std::string> cosyvoice3_request_from_value(const Json& value);
std::expected<Cosyvoice3BatchRequest, std::string> cosyvoice3_batch_request_from_value(const Json& value);
std::expected<TTSRequest, std::string> tts_request_from_value(const Json& value);
std::expected<IndexttsRequest, std::string> indextts_request_from_value(const Json& value);

}  // namespace vx::app
