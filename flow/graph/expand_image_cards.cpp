// Image-card expansion, the second step of normalisation: every composite
// image card (text to image, image to image, instruction edit, portrait)
// becomes its chain of catalogue operators with the card's params and fixed
// defaults, and the edges that touched the card are rewired to the chain.
// Nothing here looks at the catalogue or places nodes on a canvas.
#include "vx/graph/expand.h"

#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx::graph {

namespace {

using records::Edge;
using records::Graph;
using records::GraphNode;
using Params = vx::OrderedMap<vx::Json>;

// The kind fixes the shape of the chain. An edit gets neither an empty latent nor an encode node,
// image to image gets an encode node, and the other two start from an empty latent.
enum class CardKind { text_to_image, image_to_image, edit, portrait };

// The views refer to string literals in the table below, so a pointer to an entry stays valid for
// the whole run.
struct CardType {
    std::string_view key;
    CardKind kind;
    std::string_view family;  // empty: read from the card's "model"
};

constexpr std::array<CardType, 8> kCardTypes{{
    {"flux:image.t2i", CardKind::text_to_image, "flux"},
    {"sd15:image.t2i", CardKind::text_to_image, "sd15"},
    {"image:image.t2i", CardKind::text_to_image, ""},
    {"flux:image.i2i", CardKind::image_to_image, "flux"},
    {"sd15:image.i2i", CardKind::image_to_image, "sd15"},
    {"image:image.i2i", CardKind::image_to_image, ""},
    {"flux:image.edit", CardKind::edit, "flux"},
    {"flux:image.portrait", CardKind::portrait, "flux"},
}};

// Exact match on the node type. Null marks an ordinary node, which expansion carries over as it
// is.
const CardType* find_card_type(std::string_view type) {
    for (const auto& c : kCardTypes)
        if (c.key == type) return &c;
    return nullptr;
}

// Defaults by kind and family; an instruction edit has no size or strength.
struct Defaults {
    int size;
    int steps;
    double guidance;
    double strength;
};

// The edit test comes first, so the family plays no part for that kind. Its zero size is never
// read, because an edit chain has no empty latent. As an example, an sd15 image-to-image card
// without params of its own gets 25 steps, guidance 7.5 and strength 0.6.
Defaults defaults_for(CardKind kind, std::string_view family) {
    if (kind == CardKind::edit) return {0, 28, 2.5, 0.0};
    if (family == "sd15") return {512, 25, 7.5, 0.6};
    return {1024, 40, 4.0, 0.85};
}

// What one card turns into, settled before any node or edge is touched. Both the node pass and the
// edge pass read the ids from here, which is how they agree on names.
struct Plan {
    size_t node_index = 0;  // the card in the old node list
    CardKind kind = CardKind::text_to_image;
    std::string family;
    bool locked = false;  // identity lock: PuLID chain
    // cond, sampler and decode are set in every plan. At most one of empty and encode is set, and
    // idenc is set exactly when the plan is locked.
    std::string cond, empty, encode, idenc, sampler, decode;  // empty: not in the chain
};

// The card's param copied unchanged, or nothing when absent.
void copy_if_present(Params& out, const Params& card, std::string_view key) {
    if (const auto* v = card.get(key)) out.insert_or_assign(std::string(key), *v);
}

// The card's param copied unchanged, or the default when absent.
void copy_or(Params& out, const Params& card, std::string_view key, vx::Json fallback) {
    const auto* v = card.get(key);
    // Presence decides, not the value: a param the card holds as null is copied as null and the
    // default is not used.
    out.insert_or_assign(std::string(key), v ? *v : std::move(fallback));
}

// Run settings are copied to each node of the chain, so disabling a card disables its whole chain,
// and its retries and timeout apply to every node separately rather than to the chain as a sum.
GraphNode chain_node(const GraphNode& card, const std::string& id, std::string_view type, Params params) {
    GraphNode n;
    n.id = id;
    n.type = std::string(type);
    n.params = std::move(params);
    n.enabled = card.enabled;
    n.device = card.device;
    n.retries = card.retries;
    n.timeout_ms = card.timeout_ms;
    return n;
}

Params with_model(const std::string& family) {
    Params p;
    p.insert_or_assign("model", vx::Json(family));
    return p;
}

Params sampler_params(const Plan& plan, const Params& card) {
    const auto d = defaults_for(plan.kind, plan.family);
    Params p;
    // The locked sampler gets no "model" param, unlike the other two sampler types.
    if (!plan.locked) p.insert_or_assign("model", vx::Json(plan.family));
    copy_or(p, card, "steps", vx::Json(d.steps));
    copy_or(p, card, "guidance", vx::Json(d.guidance));
    switch (plan.kind) {
        case CardKind::text_to_image:
            // Starts from an empty latent, so denoising is always full and a "strength" on the
            // card is ignored. The seed is not set here either; it goes to the empty latent node.
            p.insert_or_assign("denoise", vx::Json(1.0));
            break;
        case CardKind::image_to_image:
            // The card's "strength" is renamed to "denoise". Without one, the family default
            // applies: 0.6 for sd15, 0.85 for flux.
            if (const auto* strength = card.get("strength"))
                p.insert_or_assign("denoise", *strength);
            else
                p.insert_or_assign("denoise", vx::Json(d.strength));
            copy_or(p, card, "seed", vx::Json(nullptr));
            break;
        case CardKind::portrait:
            copy_or(p, card, "id_weight", vx::Json(0.8));
            copy_or(p, card, "seed", vx::Json(nullptr));
            break;
        case CardKind::edit:
            p.insert_or_assign("true_cfg", vx::Json(1.0));
            copy_or(p, card, "seed", vx::Json(nullptr));
            break;
    }
    return p;
}

std::string_view sampler_type(const Plan& plan) {
    // The lock outranks the kind, so this test has to come first.
    if (plan.locked) return "pulid:pulid.sample";
    return plan.kind == CardKind::edit ? "latent:kontext.sample" : "latent:latent.sample";
}

// Appends the chain in data-flow order, each node after those that feed it. The nodes present here
// must match the edges made by append_chain_edges, and both go by which plan ids are non-empty.
void append_chain_nodes(std::vector<GraphNode>& out, const Plan& plan, const GraphNode& card) {
    const auto& cp = card.params;
    const auto d = defaults_for(plan.kind, plan.family);

    Params cond = with_model(plan.family);
    // A prompt may arrive over an edge instead of as a param, so a missing one is left out rather
    // than filled in.
    copy_if_present(cond, cp, "prompt");
    copy_if_present(cond, cp, "negative");
    out.push_back(chain_node(card, plan.cond, "cond:cond.text_encode", std::move(cond)));

    if (!plan.empty.empty()) {
        Params p = with_model(plan.family);
        copy_or(p, cp, "width", vx::Json(d.size));
        copy_or(p, cp, "height", vx::Json(d.size));
        copy_or(p, cp, "seed", vx::Json(nullptr));
        out.push_back(chain_node(card, plan.empty, "latent:latent.empty", std::move(p)));
    }
    if (!plan.encode.empty()) {
        Params p = with_model(plan.family);
        copy_if_present(p, cp, "image");
        out.push_back(chain_node(card, plan.encode, "latent:latent.encode", std::move(p)));
    }
    if (!plan.idenc.empty()) {
        Params p;
        copy_if_present(p, cp, "face");
        out.push_back(chain_node(card, plan.idenc, "pulid:pulid.id_encode", std::move(p)));
    }
    out.push_back(chain_node(card, plan.sampler, sampler_type(plan), sampler_params(plan, cp)));
    out.push_back(chain_node(card, plan.decode, "latent:latent.decode", with_model(plan.family)));
}

// Only the links inside the chain. Edges that reached or left the card are handled by
// redirect_input and expand_image_cards.
void append_chain_edges(std::vector<Edge>& out, const Plan& plan) {
    out.push_back({plan.cond, "conditioning", plan.sampler, "conditioning"});
    if (!plan.empty.empty()) out.push_back({plan.empty, "latent", plan.sampler, "latent"});
    if (!plan.encode.empty()) out.push_back({plan.encode, "latent", plan.sampler, "latent"});
    if (!plan.idenc.empty()) out.push_back({plan.idenc, "id_emb", plan.sampler, "id_emb"});
    out.push_back({plan.sampler, "latent", plan.decode, "latent"});
}

// Where an edge into the card's `port` goes in the chain; false when the
// chain has no counterpart and the edge keeps naming the card.
bool redirect_input(const Plan& plan, Edge& e) {
    // A reference into the edge itself, so it changes as soon as to_port is assigned; the edit
    // branch returns right after doing so.
    const auto& port = e.to_port;
    if (port == "prompt" || port == "negative") {
        e.to = plan.cond;
        return true;
    }
    if (port == "image") {
        if (plan.kind == CardKind::image_to_image) {
            e.to = plan.encode;
            return true;
        }
        // An edit has no encode node, so the picture goes straight to the sampler, under that
        // node's own port name.
        if (plan.kind == CardKind::edit) {
            e.to = plan.sampler;
            e.to_port = "ref_image";
            return true;
        }
        return false;
    }
    if (port == "face" && plan.locked) {
        e.to = plan.idenc;
        return true;
    }
    return false;
}

Plan plan_card(const GraphNode& card, const CardType& type, size_t index,
               const std::unordered_set<std::string_view>& face_targets,
               std::unordered_set<std::string>& taken) {
    Plan plan;
    plan.node_index = index;
    plan.kind = type.kind;
    // A portrait is always locked. Any other card becomes locked when an edge enters its "face"
    // port; a "face" param alone does not do it.
    plan.locked = type.kind == CardKind::portrait || face_targets.contains(card.id);
    if (plan.locked) {
        // The lock overrides the card's own family: an sd15 text-to-image card with a face edge
        // becomes a flux chain, with flux defaults such as size 1024.
        plan.family = "flux";
    } else if (!type.family.empty()) {
        plan.family = std::string(type.family);
    } else {
        const auto* model = card.params.get("model");
        // Only the exact string "sd15" selects that family. A missing model, a non-string or any
        // other name falls back to flux.
        plan.family = model && model->is_string() && model->get_ref<const std::string&>() == "sd15" ? "sd15" : "flux";
    }

    // Each call also reserves the id it returns, so the order of these calls matters when names
    // collide.
    plan.cond = unique_sub_id(card.id, "cond", taken);
    if (plan.kind == CardKind::image_to_image)
        plan.encode = unique_sub_id(card.id, "encode", taken);
    else if (plan.kind != CardKind::edit)
        plan.empty = unique_sub_id(card.id, "empty", taken);
    if (plan.locked) plan.idenc = unique_sub_id(card.id, "idenc", taken);
    plan.sampler = unique_sub_id(card.id, plan.locked ? "pulid_sample" : "sample", taken);
    plan.decode = unique_sub_id(card.id, "decode", taken);
    return plan;
}

}  // namespace

// Returns an id not in `taken` and adds it there. For card "c1" and suffix "cond" the tries are
// "c1__cond", then "c1__cond2", "c1__cond3" and so on. The caller must have put every id already
// in use into `taken`.
std::string unique_sub_id(std::string_view card_id, std::string_view suffix,
                          std::unordered_set<std::string>& taken) {
    std::string base;
    base.reserve(card_id.size() + 2 + suffix.size());
    base.append(card_id).append("__").append(suffix);
    if (taken.insert(base).second) return base;
    for (size_t n = 2;; ++n) {
        std::string id = base + std::to_string(n);
        if (taken.insert(id).second) return id;
    }
}

// Works in three passes: plan all cards, build the new node list, then rewire the edges. The graph
// is assigned only at the end, because the passes still read the old lists.
void expand_image_cards(Graph& graph) {
    std::vector<Plan> plans;
    {
        // Holds views into the edges, which stay unchanged until planning is over and this block
        // ends.
        std::unordered_set<std::string_view> face_targets;
        for (const auto& e : graph.edges)
            if (e.to_port == "face") face_targets.insert(e.to);

        std::unordered_set<std::string> taken;
        bool taken_built = false;
        for (size_t i = 0; i < graph.nodes.size(); ++i) {
            const auto* type = find_card_type(graph.nodes[i].type);
            if (!type) continue;
            // Filled at the first card only, so a graph without cards copies no ids. All node ids
            // go in before the first new one is made, including those of nodes further down the
            // list.
            if (!taken_built) {
                taken.reserve(graph.nodes.size() * 2);
                for (const auto& n : graph.nodes) taken.insert(n.id);
                taken_built = true;
            }
            plans.push_back(plan_card(graph.nodes[i], *type, i, face_targets, taken));
        }
    }
    if (plans.empty()) return;

    // Edges are rewired by card id. Two nodes sharing an id are an error
    // that validation reports; edges then follow the first card of that id,
    // and every card is still replaced by its own chain.
    std::unordered_map<std::string_view, const Plan*> by_id;
    by_id.reserve(plans.size());
    // The map points into `plans`, which must not grow from here on. try_emplace keeps the first
    // entry for an id.
    for (const auto& p : plans) by_id.try_emplace(graph.nodes[p.node_index].id, &p);

    std::vector<GraphNode> nodes;
    // A chain has at most five nodes and the card's own slot is already counted, hence four more
    // per card.
    nodes.reserve(graph.nodes.size() + 4 * plans.size());
    auto next_plan = plans.begin();
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        // Plans were made in node order, so one iterator walking along is enough, and each chain
        // lands where its card stood.
        if (next_plan != plans.end() && next_plan->node_index == i) {
            append_chain_nodes(nodes, *next_plan, graph.nodes[i]);
            ++next_plan;
        } else {
            // Only ordinary nodes are moved from. Cards are merely read, so their ids, which by_id
            // views, remain intact.
            nodes.push_back(std::move(graph.nodes[i]));
        }
    }

    std::vector<Edge> edges;
    edges.reserve(graph.edges.size() + 8 * plans.size());
    for (auto& e : graph.edges) {
        // Looked up before the edge changes: the views in by_id point into
        // the old node list, which is still alive.
        const auto from = by_id.find(e.from);
        const auto to = by_id.find(e.to);
        // Both ends are treated independently, so an edge from card "a" to the "image" port of an
        // image-to-image card "b" ends up running from "a__decode" to "b__encode".
        if (from != by_id.end()) {
            e.from = from->second->decode;
            e.from_port = "image";
        }
        if (to != by_id.end()) redirect_input(*to->second, e);
        edges.push_back(std::move(e));
    }
    for (const auto& p : plans) append_chain_edges(edges, p);

    graph.nodes = std::move(nodes);
    graph.edges = std::move(edges);
}

}  // namespace vx::graph
