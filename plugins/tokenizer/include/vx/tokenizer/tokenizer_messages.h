// The load failure texts of the tokenizer.json reader, in the order a reader
// meets them. Callers wrap them ("load tokenizer: {}" and the like).
#pragma once

#include <string_view>

namespace vx::tokenizer::msg {

inline constexpr std::string_view kRead = "cannot read {}: {}";
inline constexpr std::string_view kParse = "invalid tokenizer.json: {}";
inline constexpr std::string_view kNotObject = "{} is not an object";
inline constexpr std::string_view kMissing = "{} has no {}";
inline constexpr std::string_view kWrongType = "{}.{} is not {}";
inline constexpr std::string_view kUnknownType = "unknown {} type: {}";
inline constexpr std::string_view kNoModel = "tokenizer.json has no model";
inline constexpr std::string_view kBadRegex = "{}: invalid pattern {}: {}";
inline constexpr std::string_view kBadCharsmap = "Precompiled: invalid precompiled_charsmap ({})";
inline constexpr std::string_view kBadMerge = "BPE: merge \"{}\" names a token outside the vocabulary";
inline constexpr std::string_view kBadId = "{}: id {} is out of range";
inline constexpr std::string_view kUnknownToken = "{}: token \"{}\" is not in the vocabulary";
inline constexpr std::string_view kUnsupported = "{}: {} is not supported";

}  // namespace vx::tokenizer::msg
