// Showing a file in the desktop's file manager: revealing asks the file manager over the session D-Bus and falls back to
// opening the parent folder with the default handler; it never waits.
#pragma once

#include "vx/json.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app::reveal {

// `reveal_in_folder`: null once the file manager or the default handler has
// been asked; msg::kRevealFailed when neither could be started. The path
// is neither checked for existence nor normalised (a relative one is taken
// from the current folder).
std::expected<Json, std::string> reveal_in_folder(std::string_view path);

// "file://" and the absolute path with every byte outside A-Z a-z 0-9 - . _ ~ /
// percent-encoded (UTF-8 bytes one by one).
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace vx::app::reveal
