// The texts of the picture codecs, in the order a reader meets them: the
// file checks, the size limits, then each codec's own failures.
#pragma once

#include <string_view>

namespace vx::image_codecs::msg {

inline constexpr std::string_view kUnknownFormat = "the image format of {} could not be determined from its extension";
inline constexpr std::string_view kNotRegular = "{} is not a regular file";
inline constexpr std::string_view kCannotRead = "cannot read {}: {}";
inline constexpr std::string_view kTooLarge = "the picture measures {}×{}, more than {} pixels or a side above {}";
inline constexpr std::string_view kBadHeader = "{} is not a readable {} picture: {}";
inline constexpr std::string_view kDecodeFailed = "{} picture {} cannot be decoded: {}";
inline constexpr std::string_view kNoEncoder = "writing {} pictures is not supported";
inline constexpr std::string_view kEncodeFailed = "{} encoding of {} failed";
inline constexpr std::string_view kCannotWrite = "cannot write {}: {}";
inline constexpr std::string_view kNameTaken = "{} already exists";
inline constexpr std::string_view kBadBuffer = "an RGB buffer of {} bytes cannot hold {}×{} pixels";
inline constexpr std::string_view kSignatureMismatch = "the content is not {}";
inline constexpr std::string_view kNoReason = "the decoder gave no reason";
inline constexpr std::string_view kTruncated = "the file is cut short: a chunk at byte {} runs past its end ({} bytes)";
// Logged at warning level when a decode went through with damaged data.
inline constexpr std::string_view kDecodeWarning = "{} picture {} decoded with a warning: {}";

}  // namespace vx::image_codecs::msg
