// The texts of the chat-completions plugin: its failures and log lines.
#pragma once

#include <string_view>

namespace vx::plugins::llm::msg {

// Holds the failure texts and log lines that llm.cpp emits, some as they stand and some filled in
// through fmt. Each {} takes one argument in order, so a placeholder here and the argument at its
// call must change together; the tests compare several failures word for word.
inline constexpr std::string_view kNoKey =
    "DeepSeek API key not set. Configure llm.api_key or set DEEPSEEK_API_KEY env var";
inline constexpr std::string_view kRequestFailed = "DeepSeek API request failed: {}";
inline constexpr std::string_view kReadFailed = "Failed to read response: {}";
inline constexpr std::string_view kStatusFailed = "DeepSeek API error ({}): {}";  // "429 Too Many Requests", body
inline constexpr std::string_view kBadResponse = "Failed to parse API response: {}";
inline constexpr std::string_view kNoContent = "No response content from DeepSeek";
inline constexpr std::string_view kBadAnalysis = "Failed to parse script analysis: {}";
inline constexpr std::string_view kBadStoryboard = "Failed to parse storyboard: {}";
// Stands in as the reason when a failed exchange carries an empty text; it then fills the {} of
// kRequestFailed or kReadFailed.
inline constexpr std::string_view kTimedOut = "operation timed out";

inline constexpr std::string_view kLogInitialized = "[plugin-llm] DeepSeek plugin initialized (model: {})";
inline constexpr std::string_view kLogShutDown = "[plugin-llm] DeepSeek plugin shut down";
inline constexpr std::string_view kLogCalling = "[plugin-llm] Calling DeepSeek API: model={}";
inline constexpr std::string_view kLogAnalyzed = "[plugin-llm] Script analyzed: title={}, characters={}, scenes={}";
inline constexpr std::string_view kLogStoryboard = "[plugin-llm] Storyboard generated: {} shots";

}  // namespace vx::plugins::llm::msg
