// The two escape levels of ffmpeg's filter syntax (option string, graph).
#include "vx/video/filter_escape.h"

namespace vx::app::video {
namespace {
std::string escape_chars(std::string_view s, std::string_view special) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}
}  // namespace

std::string filter_option_escape(std::string_view value) { return escape_chars(value, "\\':"); }

std::string filter_graph_escape(std::string_view text) { return escape_chars(text, "\\'[],;"); }

std::string filter_value(std::string_view value) { return filter_graph_escape(filter_option_escape(value)); }

}  // namespace vx::app::video
