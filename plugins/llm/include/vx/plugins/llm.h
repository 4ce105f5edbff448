// The chat-completions plugin ("plugin-llm"): sends a video script to an
// OpenAI-compatible chat-completions service and reads the model's JSON
// reply as a script analysis or a storyboard. The key and the model come from
// the attached kernel's configuration ("llm.api_key", "llm.model") or the
// environment, looked up again on every call; the service's origin is built in.
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/record.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::plugins {

struct LlmHttpParams {
    std::string base_url = "https://api.deepseek.com";  // an origin: no path, no trailing slash
    std::chrono::milliseconds request_timeout{120'000};  // the whole exchange
};

struct ChatMessage {
    std::string role;
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};
VX_RECORD(ChatMessage, vx::field("role", &ChatMessage::role), vx::field("content", &ChatMessage::content))
VX_RECORD_EXTERN(ChatMessage)

struct ScriptAnalysis {
    std::optional<std::string> title;
    std::vector<std::string> characters;
    std::vector<std::string> scenes;
    std::string summary;
    bool operator==(const ScriptAnalysis&) const = default;
};
VX_RECORD(ScriptAnalysis,
    vx::field("title", &ScriptAnalysis::title),
    vx::field("characters", &ScriptAnalysis::characters),
    vx::field("scenes", &ScriptAnalysis::scenes),
    vx::field("summary", &ScriptAnalysis::summary))
VX_RECORD_EXTERN(ScriptAnalysis)

struct Shot {
    std::string id;
    uint32_t sequence = 0;
    std::string description;
    std::string prompt;
    std::optional<std::string> character_ref;
    std::optional<std::string> image_path;
    std::optional<std::string> video_path;
    bool operator==(const Shot&) const = default;
};
VX_RECORD(Shot,
    vx::field("id", &Shot::id),
    vx::field("sequence", &Shot::sequence),
    vx::field("description", &Shot::description),
    vx::field("prompt", &Shot::prompt),
    vx::field("character_ref", &Shot::character_ref),
    vx::field("image_path", &Shot::image_path),
    vx::field("video_path", &Shot::video_path))
VX_RECORD_EXTERN(Shot)

class LlmPlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Llm;
    template <class T>
    using Result = std::expected<T, kernel::KernelError>;

    explicit LlmPlugin(LlmHttpParams http = {}) : http_(std::move(http)) {}

    std::string id() const override { return "plugin-llm"; }
    std::string name() const override { return "DeepSeek LLM"; }
    std::string description() const override { return "DeepSeek API — script analysis & storyboard generation"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override;

    // One request each; nothing is validated beyond the reply's shape.
    Result<ScriptAnalysis> analyze_script(const std::string& script) const;
    Result<std::vector<Shot>> generate_storyboard(const std::string& script) const;

    // A non-empty "llm.api_key", else a non-empty DEEPSEEK_API_KEY.
    Result<std::string> resolve_api_key() const;
    // "llm.model" when present (even empty), else "deepseek-chat".
    std::string resolve_model() const;
    // POST <base>/chat/completions; the first choice's content, fences removed.
    Result<std::string> chat_completion(const std::string& api_key, const std::string& model,
                                        std::vector<ChatMessage> messages) const;

    const LlmHttpParams& http() const { return http_; }
    // The attached kernel, while it is alive.
    std::optional<kernel::Kernel> kernel() const { return kernel_.lock(); }

private:
    friend LlmPlugin attach_kernel(LlmPlugin plugin, const kernel::Kernel& kernel);
    LlmHttpParams http_;
    kernel::WeakKernel kernel_;
};

// The plugin with `kernel` attached in place of any kernel it held before.
LlmPlugin attach_kernel(LlmPlugin plugin, const kernel::Kernel& kernel);

namespace llm {

inline constexpr std::string_view kAnalysisPrompt =
    "You are a professional script analyst. Analyze the given script and return:\n"
    "- title: a suggested title for this script (or null if unclear)\n"
    "- characters: list of character names\n"
    "- scenes: list of scene locations/settings\n"
    "- summary: a 2-3 sentence summary\n"
    "\n"
    "Return ONLY valid JSON matching this schema:\n"
    "{\"title\": string | null, \"characters\": string[], \"scenes\": string[], \"summary\": string}";

inline constexpr std::string_view kStoryboardPrompt =
    "You are a professional storyboard artist. Break down the given script into shots.\n"
    "For each shot, provide:\n"
    "- id: unique identifier (e.g. \"shot-001\")\n"
    "- sequence: sequential number starting from 1\n"
    "- description: visual description of the shot\n"
    "- prompt: detailed text-to-image prompt for FLUX model (English, detailed)\n"
    "- character_ref: character name if applicable, else null\n"
    "\n"
    "Rules:\n"
    "- Each shot should be a distinct visual moment\n"
    "- Prompts must be detailed (describe composition, lighting, mood, style)\n"
    "- Prompts should be in English, suitable for FLUX image generation\n"
    "- Return 4-8 shots for a typical short script\n"
    "\n"
    "Return ONLY valid JSON: "
    "[{\"id\":string,\"sequence\":int,\"description\":string,\"prompt\":string,\"character_ref\":string|null}]";

// The reply text without white space around it and, when it opens with a
// fence and has more than two lines, without its first and last line.
std::string clean_reply(std::string_view content);

// A body decoded to UTF-8: a byte-order mark decides (and is dropped), else
// the Content-Type's charset, else UTF-8; bad sequences become U+FFFD.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace llm

}  // namespace vx::plugins
