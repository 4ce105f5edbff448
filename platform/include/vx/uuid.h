// Random version-4 UUIDs for execution ids and fresh file names.
#pragma once

#include <string>

namespace vx {

// 36 characters, hyphenated, lower case.
std::string uuid_v4();

// The first 8 hexadecimal digits of a fresh uuid_v4().
std::string short_uuid();

}  // namespace vx
