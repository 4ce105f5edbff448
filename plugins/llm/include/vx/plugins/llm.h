// The chat-completions plugin ("plugin-llm"): its HTTP client settings and the
// kernel it reads "llm.api_key" / "llm.model" from. Script analysis and
// storyboard generation grow here with the chat-completions client.
#pragma once

#include "vx/kernel/kernel.h"

#include <chrono>
#include <optional>

namespace vx::plugins {

struct LlmHttpParams {
    std::chrono::seconds request_timeout{120};
};

class LlmPlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Llm;

    explicit LlmPlugin(LlmHttpParams http = {}) : http_(http) {}

    std::string id() const override { return "plugin-llm"; }
    std::string name() const override { return "DeepSeek LLM"; }
    std::string description() const override { return "DeepSeek API — script analysis & storyboard generation"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override;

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

}  // namespace vx::plugins
