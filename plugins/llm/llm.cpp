// The chat-completions plugin: key and model lookup, one POST per operation
// (no redirects followed, one time limit for the whole exchange), the body
// decoded by its byte-order mark or charset, the status checked only after
// the whole body is read, and the reply's fences cleaned off before it is
// read as a record. The kernel is held weakly: the registry owns this object.
#include "vx/plugins/llm.h"

#include "vx/ascii.h"
#include "vx/http_client/http_client.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/plugins/llm_messages.h"
#include "vx/utf8.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <memory>

namespace vx::plugins {

namespace {

// Sends a script to a chat-completions service and turns the reply into a script analysis or a
// list of shots. Both operations take the same path: find the key, find the model, make one POST,
// decode the bytes to UTF-8, check the status, take the first choice's content, strip its fences
// and parse that text as the wanted record. A failing step ends the operation, so without a key
// nothing is sent. Key and model are looked up anew for each operation, and no reply is kept
// between calls.
constexpr std::string_view kTarget = "vexlume::plugins::llm";
// Used when no kernel is attached or llm.model has no value. initialize logs this name whatever is
// configured.
constexpr std::string_view kDefaultModel = "deepseek-chat";

using kernel::KernelError;

// chat_completion gives only the model and the messages; the other members go out with the
// defaults set here.
struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    float temperature = 0.7f;
    uint32_t max_tokens = 4096;
    bool stream = false;
};
// The order of these fields is the key order of the JSON sent, which a test compares as exact
// text.
VX_RECORD(ChatRequest,
    vx::field("model", &ChatRequest::model),
    vx::field("messages", &ChatRequest::messages),
    vx::field("temperature", &ChatRequest::temperature),
    vx::field("max_tokens", &ChatRequest::max_tokens),
    vx::field("stream", &ChatRequest::stream))

struct ResponseMessage {
    // Optional so that a null content still parses and is then reported as missing content, not as
    // a malformed response.
    std::optional<std::string> content;
};
VX_RECORD(ResponseMessage, vx::field("content", &ResponseMessage::content))
struct Choice {
    ResponseMessage message;
};
VX_RECORD(Choice, vx::field("message", &Choice::message))
struct ChatResponse {
    std::vector<Choice> choices;
};
VX_RECORD(ChatResponse, vx::field("choices", &ChatResponse::choices))

KernelError inference(std::string text) { return KernelError::inference_failed(std::move(text)); }

// The charset parameter of a Content-Type value, quotes removed.
std::optional<std::string> charset_of(std::string_view content_type) {
    // The search runs on a lowered copy so that "Charset=" matches too, while the value is cut
    // from the original at the same offset. Lowering must therefore keep every byte in its place.
    const std::string lower = ascii_lower(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    std::string_view v = std::string_view(content_type).substr(at + 8);
    v = v.substr(0, v.find(';'));
    v = paths::trim_white_space(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// `bytes` in the encoding `label` as UTF-8; none when ICU knows no such label.
std::optional<std::string> convert(std::string_view bytes, const std::string& label) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(label.c_str(), &status), ucnv_close);
    if (U_FAILURE(status) || !conv) return std::nullopt;
    const std::string_view name = ucnv_getName(conv.get(), &status);
    if (name == "UTF-8") return utf8::lossy(bytes);
    // Room for two UTF-16 units per byte plus four, so 10 bytes get 24 units.
    std::u16string wide(bytes.size() * 2 + 4, u'\0');
    status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
    // On overflow n holds the full length needed, so the second try gets n + 1 units, the last for
    // the terminator.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        wide.assign(static_cast<size_t>(n) + 1, u'\0');
        // ICU calls return at once when status already holds a failure, so it must be reset before
        // the retry.
        status = U_ZERO_ERROR;
        n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                          static_cast<int32_t>(bytes.size()), &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units. With n = 5 this reserves 16 bytes, the last for the terminator.
    std::string out(static_cast<size_t>(n) * 3 + 1, '\0');
    int32_t len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(len));
    return out;
}

// Rust's debug form of an optional text: None, or Some("…") with escapes.
std::string debug_title(const std::optional<std::string>& title) {
    if (!title) return "None";
    std::string out = "Some(\"";
    // Going byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or
    // above, so none matches an escaped character.
    for (char c : *title) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\")";
}

}  // namespace

VX_RECORD_INSTANTIATE(ChatMessage)
VX_RECORD_INSTANTIATE(ScriptAnalysis)
VX_RECORD_INSTANTIATE(Shot)

namespace llm {

// Trims the text and, when it starts with a fence, drops the first and the last line, whatever the
// last one holds. A reply of "```json", "{}" and "```" on three lines gives "{}"; text without an
// opening fence comes back trimmed only.
std::string clean_reply(std::string_view content) {
    const std::string_view text = paths::trim_white_space(content);
    if (!text.starts_with("```")) return std::string(text);
    std::vector<std::string_view> lines;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Inner lines are joined again with a bare newline, so a CRLF reply comes out with LF.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    // With two lines or fewer there is nothing between the outer ones, so the trimmed text goes
    // back whole.
    if (lines.size() <= 2) return std::string(text);
    std::string out;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i > 1) out += '\n';
        out += lines[i];
    }
    return out;
}

// The byte-order marks are tried first and cut off, then the header's charset, then UTF-8 with bad
// bytes replaced. A label that convert does not know falls through to UTF-8 and does not fail the
// reply.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return convert(bytes.substr(2), "UTF-16LE").value();
    if (bytes.starts_with("\xFE\xFF")) return convert(bytes.substr(2), "UTF-16BE").value();
    if (content_type)
        if (auto label = charset_of(*content_type))
            if (auto text = convert(bytes, *label)) return *text;
    return utf8::lossy(bytes);
}

}  // namespace llm

std::expected<void, KernelError> LlmPlugin::initialize() {
    VX_INFO(kTarget, llm::msg::kLogInitialized, kDefaultModel);
    return {};
}

std::expected<void, KernelError> LlmPlugin::shutdown() {
    VX_INFO(kTarget, llm::msg::kLogShutDown);
    return {};
}

// The configured key comes before the environment. An empty value counts as unset in both places,
// and so does an environment value that is not valid UTF-8.
LlmPlugin::Result<std::string> LlmPlugin::resolve_api_key() const {
    if (auto k = kernel())
        if (auto key = k->config_value("llm.api_key"); key && !key->empty()) return *key;
    if (const char* env = std::getenv("DEEPSEEK_API_KEY"); env && *env && utf8::valid(env)) return std::string(env);
    return std::unexpected(KernelError::config(std::string(llm::msg::kNoKey)));
}

// Unlike the key, an empty configured model is kept and sent as it is.
std::string LlmPlugin::resolve_model() const {
    if (auto k = kernel())
        if (auto model = k->config_value("llm.model")) return *model;
    return std::string(kDefaultModel);
}

LlmPlugin::Result<std::string> LlmPlugin::chat_completion(const std::string& api_key, const std::string& model,
                                                          std::vector<ChatMessage> messages) const {
    VX_DEBUG(kTarget, llm::msg::kLogCalling, model);
    http_client::Request request;
    request.method = "POST";
    request.url = http_.base_url + "/chat/completions";
    request.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
    request.body = vx::to_json_text(ChatRequest{model, std::move(messages)});

    std::string body;
    std::optional<std::string> content_type;
    long status = 0;
    http_client::Handlers handlers;
    // The handlers fill status, content_type and body by reference during perform; they are judged
    // only after it returns.
    handlers.on_response = [&](const http_client::Response& r) {
        status = r.status;
        if (auto ct = r.header("Content-Type")) content_type = std::string(*ct);
        return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    http_client::Params params;
    params.follow_redirects = false;
    // Both limits take the same value, so a timeout of 300 ms bounds the exchange as a whole and
    // not only each wait.
    params.stall_limit = http_.request_timeout;
    params.total_limit = http_.request_timeout;
    auto done = http_client::perform(request, handlers, params);
    if (!done) {
        const auto& f = done.error();
        const std::string why = f.text.empty() ? std::string(llm::msg::kTimedOut) : f.text;
        if (f.kind == http_client::Failure::Kind::read) return std::unexpected(inference(fmt::format(llm::msg::kReadFailed, why)));
        return std::unexpected(inference(fmt::format(llm::msg::kRequestFailed, why)));
    }
    const std::string text = llm::decode_body(body, content_type);
    // A redirect ends here too, since a 302 is not followed. The body is decoded before this check
    // because it is part of the message.
    if (status < 200 || status > 299)
        return std::unexpected(inference(fmt::format(llm::msg::kStatusFailed, http_client::status_text(status), text)));
    // The reply is JSON whose content is a string holding JSON again. This reads the outer layer;
    // the callers parse the inner one.
    auto parsed = vx::from_json_text<ChatResponse>(text);
    if (!parsed) return std::unexpected(inference(fmt::format(llm::msg::kBadResponse, parsed.error())));
    if (parsed->choices.empty() || !parsed->choices.front().message.content)
        return std::unexpected(inference(std::string(llm::msg::kNoContent)));
    return llm::clean_reply(*parsed->choices.front().message.content);
}

LlmPlugin::Result<ScriptAnalysis> LlmPlugin::analyze_script(const std::string& script) const {
    auto key = resolve_api_key();
    if (!key) return std::unexpected(key.error());
    auto reply = chat_completion(*key, resolve_model(),
                                 {{"system", std::string(llm::kAnalysisPrompt)}, {"user", script}});
    if (!reply) return std::unexpected(reply.error());
    // Text around the record fails the parse: an object followed by "Hope this helps!" is an
    // error, not a shortened result.
    auto analysis = vx::from_json_text<ScriptAnalysis>(*reply);
    if (!analysis) return std::unexpected(inference(fmt::format(llm::msg::kBadAnalysis, analysis.error())));
    VX_INFO(kTarget, llm::msg::kLogAnalyzed, debug_title(analysis->title), analysis->characters.size(),
            analysis->scenes.size());
    return *analysis;
}

// Works as analyze_script does, with another prompt. The reply must be a bare array, so an object
// with a "shots" member fails.
LlmPlugin::Result<std::vector<Shot>> LlmPlugin::generate_storyboard(const std::string& script) const {
    auto key = resolve_api_key();
    if (!key) return std::unexpected(key.error());
    auto reply = chat_completion(*key, resolve_model(),
                                 {{"system", std::string(llm::kStoryboardPrompt)}, {"user", script}});
    if (!reply) return std::unexpected(reply.error());
    auto shots = vx::from_json_text<std::vector<Shot>>(*reply);
    if (!shots) return std::unexpected(inference(fmt::format(llm::msg::kBadStoryboard, shots.error())));
    VX_INFO(kTarget, llm::msg::kLogStoryboard, shots->size());
    return *shots;
}

// Takes the plugin by value and hands it back attached. Without this step, key and model come from
// the environment and the built-in default.
LlmPlugin attach_kernel(LlmPlugin plugin, const kernel::Kernel& kernel) {
    plugin.kernel_ = kernel.weak();
    return plugin;
}

}  // namespace vx::plugins
