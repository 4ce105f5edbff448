// Placeholder over nlohmann until our own reader and writer land.
#include "vx/json.h"

#include <fmt/format.h>

namespace vx::json {

std::string ParseError::text() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<Json, ParseError> parse(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        return std::unexpected(ParseError{e.what(), 1, 1});
    }
}

std::string write(const Json& value) { return value.dump(); }
std::string write_pretty(const Json& value) { return value.dump(2); }

}  // namespace vx::json
