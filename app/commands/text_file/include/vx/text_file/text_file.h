// The two text-file commands: read a whole UTF-8 file, and write one whole,
// through a temporary file in the target folder renamed over the target, so
// a reader never sees a half-written file. Any path is accepted: the user
// picks these files, and the UI server admits only the program's own page.
#pragma once

#include "vx/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::app::text_file {

// The file's bytes, unchanged (a BOM stays, line ends stay), when they are
// valid UTF-8. Only a regular file of at most 64 MiB is read (opened without
// blocking, so a FIFO never hangs it). Failure: the system's error text,
// "<message> (os error N)", "stream did not contain valid UTF-8", or the text
// for a file that is not regular or too large.
std::expected<std::string, std::string> read_text_file(std::string_view path);

// Replaces the file's whole content with `content` (no BOM added). The parent
// folder must exist; a symbolic link is written through to its target, and an
// existing file keeps its permission bits. Result: JSON null.
std::expected<vx::Json, std::string> write_text_file(std::string_view path, std::string_view content);

// "<strerror> (os error N)": how the commands word a system error.
std::string os_error_text(int err);

}  // namespace vx::app::text_file
