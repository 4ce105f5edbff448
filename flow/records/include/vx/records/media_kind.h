// The coarse media kind of a file name, from its extension, so that agents
// can tell videos, audio and pictures apart without opening the files.
#pragma once

#include <string_view>

namespace vx::records {

// "video", "audio", "image" or "file": the text after the name's last "."
// with ASCII letters lower-cased, looked up in a fixed table; no dot, or an
// extension outside the table, gives "file".
std::string_view media_kind_of_name(std::string_view name);

}  // namespace vx::records
