// Whether a program can be started, asked before starting it: the same look
// Process::start takes at argv[0] (process.cpp holds both).
#pragma once

#include <filesystem>

namespace vx {

// A path holding a '/' (a relative one taken from `cwd`) must be an
// executable regular file; a bare name must be one on the PATH a child
// inherits.
bool program_found(const std::filesystem::path& program, const std::filesystem::path& cwd = {});

}  // namespace vx
