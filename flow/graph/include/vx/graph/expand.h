// Card expansion: composite image cards rewritten in place into their chains
// of catalogue operators (part of normalisation), and the operator-chain
// template of a speech or lip-sync card that the editor asks for card by card.
// Both are pure and need nothing from the catalogue.
#pragma once

#include "vx/json.h"
#include "vx/records/flow_doc_records.h"
#include "vx/records/graph_records.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vx::graph {

// The id of a chain node: "{card}__{suffix}", or with 2, 3, ... appended to
// the suffix when that is taken. The id returned is added to `taken`.
std::string unique_sub_id(std::string_view card_id, std::string_view suffix,
                          std::unordered_set<std::string>& taken);

// Replaces every image card by its chain (cond, empty or encode, idenc,
// sampler, decode) at the card's place and rewires the edges that touched it;
// edges that name a card port without a counterpart keep the vanished id for
// validation to report. A graph without cards is left exactly as it was.
void expand_image_cards(records::Graph& graph);

// The chain of a "tts:tts.synthesize" or "lipsync:video.lipsync" card with
// these params (a value that is not an object counts as an empty object).
// Fails with msg::kCardUsesTrainedVoice or msg::kCardHasNoChain.
std::expected<records::ExpandedSpec, std::string> expand_voice_lipsync_card(std::string_view node_type,
                                                                            const vx::Json& params);

// The flow_expand_spec body: params missing, null or not an object count as
// an empty object.
std::expected<records::ExpandedSpec, std::string> expand_node_spec(const std::string& node_type,
                                                                   const std::optional<vx::Json>& params);

}  // namespace vx::graph
