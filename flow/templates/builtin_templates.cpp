// The builder of the built-in template list: reads the embedded data file with
// the record codec on every call, fills the five character-sheet text encoders
// from the prompt pieces below, and turns a template into a graph.
#include "vx/templates/builtin_templates.h"

#include "vx/graph/graph_json.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace vx::templates {

using records::FlowTemplate;

namespace {

// The character-sheet view prompts, each piece once. Plain ASCII.
constexpr std::string_view kSheetCharacter =
    "1girl, long black hair, brown eyes, oval face, slender figure";
constexpr std::string_view kSheetFaceCloseup =
    "close-up portrait of one woman, head and shoulders, full face visible from forehead to "
    "chin, neutral expression, looking at camera, plain flat grey studio background, soft even "
    "lighting";
constexpr std::string_view kSheetOutfit =
    "beige long trench coat, black turtleneck, dark grey trousers, black leather boots";
constexpr std::string_view kSheetFullBody =
    "full body photograph, zoomed out, head and shoes both clearly inside the frame with empty "
    "space around the figure, standing, plain grey studio background, even lighting";
// Opens the quarter and side prompts. It repeats the outfit in kSheetOutfit in its own words, so a
// change of clothes has to be made here and in kSheetKeepSameBack too.
constexpr std::string_view kSheetKeepSame =
    "keep the same woman, same face, same long black hair, same beige trench coat, black "
    "turtleneck, dark grey trousers and black boots, same plain grey studio background, same "
    "camera distance and framing";
// Like kSheetKeepSame but without "same face", which would contradict the rear view's "no face
// visible" and its negative text.
constexpr std::string_view kSheetKeepSameBack =
    "keep the same woman, same long black hair, same beige trench coat, black turtleneck, dark "
    "grey trousers and black boots, same plain grey studio background, same camera distance and "
    "framing";
constexpr std::string_view kSheetTurnQuarter = "turn her body 45 degrees to her right";
constexpr std::string_view kSheetTurnSide = "turn her body to a full side profile facing right";
constexpr std::string_view kSheetTurnBack =
    "turn her around 180 degrees to a full rear view, seen from behind, her head is turned away "
    "from the camera as well, only the back of her head and her hair are visible, back of the "
    "coat, no face visible, no cheek, no eye, no ear";
constexpr std::string_view kSheetNegFace =
    "full body, feet, shoes, legs, cropped head, cropped face, extreme close-up, only eyes, "
    "multiple people, busy background, dramatic lighting, text, watermark";
constexpr std::string_view kSheetNegFront =
    "cropped feet, cropped legs, cropped head, cut off by frame, close-up, extreme close-up, "
    "multiple views, split image, collage, busy background, dramatic lighting, floor shadow, "
    "gradient background, vignette, second person, text";
constexpr std::string_view kSheetNegTurn =
    "different person, different clothes, different background, close-up, cropped feet, "
    "cropped head, multiple views, collage, text, watermark";
// Besides the usual faults this lists the parts of a face and the front and side views, so that it
// backs up kSheetTurnBack.
constexpr std::string_view kSheetNegBack =
    "face, cheek, jaw, eye, eyebrow, eyelash, ear, profile, side of face, looking back over "
    "shoulder, looking at camera, front view, side view, different person, different clothes, "
    "different background, cropped feet, cropped head, multiple views, collage, text, watermark";

constexpr std::string_view kSheetTemplate = "character-sheet";

// One text encoder of the sheet: its node id, the pieces of its prompt in
// order, and its negative text.
struct SheetPrompt {
    // The views in a row point at string constants that live as long as the program, so the static
    // table can hold them without copies.
    std::string_view node;
    std::vector<std::string_view> pieces;
    std::string_view negative;
};

// Rows are matched to nodes by id, so their order here need not follow the data file. The face row
// leaves out the outfit because its shot is head and shoulders only.
const std::array<SheetPrompt, 5>& sheet_prompts() {
    // Built once, on the first call; the returned reference stays valid for the rest of the
    // program.
    static const std::array<SheetPrompt, 5> rows{{
        {"c_face", {kSheetCharacter, kSheetFaceCloseup}, kSheetNegFace},
        {"c_front", {kSheetCharacter, kSheetOutfit, kSheetFullBody}, kSheetNegFront},
        {"c_quarter", {kSheetKeepSame, kSheetTurnQuarter}, kSheetNegTurn},
        {"c_side", {kSheetKeepSame, kSheetTurnSide}, kSheetNegTurn},
        {"c_back", {kSheetKeepSameBack, kSheetTurnBack}, kSheetNegBack},
    }};
    return rows;
}

// Puts ", " between pieces, so the pieces themselves must not begin or end with one: "a" and "b"
// give "a, b".
std::string join_pieces(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (std::string_view p : pieces) {
        // Tests the text so far rather than an index, so nothing precedes the first piece. An
        // empty piece in the middle would still get its separator.
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

// Ends the program instead of returning an error. Since it never returns, callers may use the
// value they have just checked without another branch.
[[noreturn]] void broken(const std::string& why) {
    std::fprintf(stderr, "built-in template data is broken: %s\n", why.c_str());
    std::abort();
}

// The data file leaves the sheet's text encoders with empty params; they are
// filled here so that each piece exists once.
void fill_sheet_prompts(std::vector<FlowTemplate>& list) {
    // Finds the sheet by id, so its place in the list does not matter.
    auto it = std::find_if(list.begin(), list.end(),
                           [](const FlowTemplate& t) { return t.id == kSheetTemplate; });
    if (it == list.end()) broken("no template " + std::string(kSheetTemplate));
    for (const SheetPrompt& row : sheet_prompts()) {
        auto node = std::find_if(it->nodes.begin(), it->nodes.end(),
                                 [&](const records::TemplateNode& n) { return n.id == row.node; });
        // The missing node is tested first, as its params could not be read. Params already
        // present are refused because the assignment below would silently replace them, leaving
        // two sources for one prompt.
        if (node == it->nodes.end() || !node->params.empty())
            broken("node " + std::string(row.node) + " of " + std::string(kSheetTemplate) +
                   " is missing or has params");
        node->params = template_prompt_params(join_pieces(row.pieces), row.negative);
    }
}

}  // namespace

// Parses the data anew on each call, so a caller may change its list freely; one that needs many
// lookups should keep the list rather than call again.
std::vector<FlowTemplate> builtin_flow_templates() {
    auto list = vx::from_json_text<std::vector<FlowTemplate>>(builtin_templates_data());
    if (!list) broken(list.error());
    fill_sheet_prompts(*list);
    // The list sits inside the expected object, so a plain return of *list would copy every
    // template; the move hands it over.
    return std::move(*list);
}

// The pointer refers into `list` and owns nothing. It dangles once the list is destroyed or its
// elements move, so do not pass a temporary list and keep the result. A linear scan; the first
// match wins.
const FlowTemplate* find_template(const std::vector<FlowTemplate>& list, std::string_view id) {
    for (const auto& t : list)
        if (t.id == id) return &t;
    return nullptr;
}

// The insertion order is the key order in the written JSON, so the three inserts must stay in this
// sequence.
vx::OrderedMap<vx::Json> template_prompt_params(std::string prompt, std::string_view negative) {
    vx::OrderedMap<vx::Json> params;
    params.reserve(3);
    params.insert_or_assign("prompt", std::move(prompt));
    params.insert_or_assign("negative", std::string(negative));
    params.insert_or_assign("model", "flux");
    return params;
}

// Passes only nodes and edges; the template's id, name, description and other fields do not reach
// the graph.
records::Graph template_to_graph(const FlowTemplate& t) {
    return graph::graph_from_template(t.nodes, t.edges);
}

}  // namespace vx::templates
