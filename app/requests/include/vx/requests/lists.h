// List arguments whose elements are plain values (the numbers of a timeline
// export or a transition chain, the bytes of a mask image) and the
// recent-projects list stored as JSON text in the settings.
#pragma once

#include "vx/json.h"
#include "vx/records/reply_records.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// Every element a number ("f64").
std::expected<std::vector<double>, std::string> f64_list_from_value(const Json& value);
// Every element an integer from 0 to 255 ("u8").
std::expected<std::vector<uint8_t>, std::string> byte_list_from_value(const Json& value);
// The value of the setting "studio.recent", newest first.
std::expected<std::vector<records::RecentProject>, std::string> recent_projects_from_text(std::string_view text);

}  // namespace vx::app
