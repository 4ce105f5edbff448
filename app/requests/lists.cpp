// Readers of the plain-value list arguments and of the stored recent-projects
// list; element kinds and failure texts come from the record codec.
#include "vx/requests/lists.h"

#include "vx/record.h"

namespace vx::app {

std::expected<std::vector<double>, std::string> f64_list_from_value(const Json& value) {
    return vx::from_json_value<std::vector<double>>(value);
}
std::expected<std::vector<uint8_t>, std::string> byte_list_from_value(const Json& value) {
    return vx::from_json_value<std::vector<uint8_t>>(value);
}
std::expected<std::vector<records::RecentProject>, std::string> recent_projects_from_text(std::string_view text) {
    return vx::from_json_text<std::vector<records::RecentProject>>(text);
}

}  // namespace vx::app
