// Escaping user values (texts, colours, font names, file paths) that go into
// an ffmpeg filter graph, at both levels ffmpeg parses: the filter's option
// string and the graph itself. A "'", ":", ";" or "," in a value can then
// never end the option or add a filter. Backslashes in paths are kept (they
// are escaped, not turned into "/"). Used by the transcoding and final-render
// builders as well.
#pragma once

#include <string>
#include <string_view>

namespace vx::app::video {

// Option level: "\", "'" and ":" get a backslash.
std::string filter_option_escape(std::string_view value);

// Graph level: "\", "'", "[", "]", ",", ";" get a backslash.
std::string filter_graph_escape(std::string_view text);

// Both levels, for a value written as `name=<value>` inside a graph text
// (what "-vf" and "-filter_complex" receive).
std::string filter_value(std::string_view value);

}  // namespace vx::app::video
