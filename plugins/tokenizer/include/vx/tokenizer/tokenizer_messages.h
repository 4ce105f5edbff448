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
// A long piece of the file in one of the texts above: its start and its length.
inline constexpr std::string_view kQuotedCut = "{}… ({} bytes)";

// What a field should have been (the last value of kWrongType).
inline constexpr std::string_view kAString = "a string";
inline constexpr std::string_view kABool = "true or false";
inline constexpr std::string_view kAList = "a list";
inline constexpr std::string_view kAnObject = "an object";
inline constexpr std::string_view kAPattern = "{\"Regex\": …} or {\"String\": …}";
inline constexpr std::string_view kACharacter = "a character";
inline constexpr std::string_view kAListOfPairs = "a list of pairs";
inline constexpr std::string_view kAListOfPieces = "a list of [piece, score]";
inline constexpr std::string_view kAListOfTemplateItems = "a list of Sequence and SpecialToken";
inline constexpr std::string_view kATokenAndId = "[token, id]";
inline constexpr std::string_view kVocabEntries = "vocab entries";
inline constexpr std::string_view kNoUnkId = "a vocabulary without unk_id";

// Why a precompiled charsmap is refused (kBadCharsmap).
inline constexpr std::string_view kCharsmapNotBase64 = "not base64";
inline constexpr std::string_view kCharsmapShort = "shorter than its size field";
inline constexpr std::string_view kCharsmapOverrun = "the double array overruns the map";
inline constexpr std::string_view kCharsmapNotUtf8 = "a replacement is not UTF-8";

}  // namespace vx::tokenizer::msg
