// The built-in flow templates: the 25 example graphs that a new canvas offers
// and that agents list and run by id. Their contents are one embedded data
// file, read into fresh records on every call; the character-sheet prompts are
// joined here from their named pieces. template_to_graph makes a template
// runnable.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/graph_records.h"

#include <string>
#include <string_view>
#include <vector>

namespace vx::templates {

// A new list of the 25 templates in their fixed order, equal on every call and
// shared with nothing. Cannot fail: the data is compiled in (a broken data
// file stops the program with the reason).
std::vector<records::FlowTemplate> builtin_flow_templates();

// The first template whose id is byte for byte `id`, or null.
const records::FlowTemplate* find_template(const std::vector<records::FlowTemplate>& list,
                                           std::string_view id);

// The params of a text encoder: "prompt", "negative", then "model" = "flux",
// all strings, in that order (empty texts keep their keys).
vx::OrderedMap<vx::Json> template_prompt_params(std::string prompt, std::string_view negative);

// A new graph of the template's nodes and edges in order: ids, types and
// params copied, every node enabled with no device, no retries and no time
// limit; positions dropped. The template is left as it is.
records::Graph template_to_graph(const records::FlowTemplate& t);

// The embedded data text (generated at build time).
std::string_view builtin_templates_data();

}  // namespace vx::templates
