// The folders of the program's own: whichever writer makes the data home or
// a folder inside it first makes it private.
#pragma once

#include <filesystem>
#include <system_error>

namespace vx::paths {

// Creates the missing folders of `dir` as std::filesystem::create_directories
// does, except that when `dir` is the data home or lies inside it (compared
// lexically, made absolute), each folder created is made 0700. `ec` is
// cleared on success.
void create_dirs(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace vx::paths
