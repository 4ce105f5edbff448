// The validation passes over one graph. Node types come through the lookup
// interface only; nodes are found by id (first match) through one index
// built per call.
#include "vx/graph/validate.h"

#include "vx/catalog/param_descriptions.h"
#include "vx/graph/graph_messages.h"
#include "vx/graph/run_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vx::graph {
namespace {

using records::GraphNode;

// Gives a pointer into the vector passed in, so it holds only while that node type's port list
// stays unchanged. Names are compared exactly, and the first of two equal names wins.
const Port* find_port(const std::vector<Port>& ports, std::string_view name) {
    for (const auto& p : ports)
        if (p.name == name) return &p;
    return nullptr;
}

// Builds the list of existing ports that check_edge quotes when an edge names a port the type
// lacks. A type without ports gets a fixed text, so the message has no gap.
std::string port_names(const std::vector<Port>& ports) {
    if (ports.empty()) return msg::kNoPorts;
    std::string out;
    for (const auto& p : ports) {
        if (!out.empty()) out += msg::kPortListSeparator;
        out += p.name;
    }
    return out;
}

std::string allowed_devices(const std::vector<NodeDevice>& devices) {
    std::string out;
    for (size_t i = 0; i < devices.size(); ++i) {
        // Index 0 counts as false, so the separator goes between labels and not ahead of the
        // first.
        if (i) out += msg::kDeviceListSeparator;
        out += device_display_label(devices[i]);
    }
    return out;
}

// A required input given as a parameter: present, not null, and a string
// only when it has visible text.
bool param_satisfies(const GraphNode& node, std::string_view port) {
    const vx::Json* v = node.params.get(port);
    if (!v || v->is_null()) return false;
    if (v->is_string()) return catalog::has_visible_text(v->get_ref<const std::string&>());
    // Any other kind of value counts as given: 0, false and an empty array all satisfy a required
    // input.
    return true;
}

// Gathers issues in out_ over several passes, and a finding in one pass does not stop the next.
// unknown_types reports a type the lookup does not find; the later passes then skip that node's
// type checks quietly, so the same fault is not reported again. The object keeps references to the
// graph and the type source, so both must outlive it, and the nodes must not move or change while
// it runs.
class Validator {
public:
    Validator(const Graph& g, const NodeTypeSource& types) : g_(g), types_(types) {
        // emplace leaves an existing key alone, so for nodes a, b, a the id a leads to the first
        // one. The keys are views of the ids inside the graph, not copies.
        for (const auto& n : g_.nodes) by_id_.emplace(n.id, &n);
    }

    std::vector<GraphIssue> run() {
        duplicate_ids();
        unknown_types();
        // The passes append as they go, so their order here is the order of the issues in the
        // result.
        for (const auto& e : g_.edges) check_edge(e);
        for (const auto& n : g_.nodes) check_inputs(n);
        for (const auto& n : g_.nodes) check_device(n);
        // Only the failure is of interest; the layers themselves are dropped. The issue names no
        // node.
        if (auto layers = topo_layers(g_); !layers) error(layers.error());
        leads_nowhere();
        // out_ is a member, so a plain return would copy it. The move empties the validator, which
        // makes run() a call to make once per object.
        return std::move(out_);
    }

private:
    void error(std::string msg, std::optional<std::string> node = std::nullopt) {
        out_.push_back({std::move(msg), std::move(node), IssueLevel::error});
    }
    void warning(std::string msg, std::optional<std::string> node = std::nullopt) {
        out_.push_back({std::move(msg), std::move(node), IssueLevel::warning});
    }
    const GraphNode* node(std::string_view id) const {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : it->second;
    }

    void duplicate_ids() {
        std::unordered_set<std::string_view> seen;
        // Reports each repeat but not the first holder of the id: a, a, a gives two errors.
        for (const auto& n : g_.nodes)
            if (!seen.insert(n.id).second) error(fmt::format(msg::kDuplicateNodeId, n.id), n.id);
    }

    void unknown_types() {
        for (const auto& n : g_.nodes)
            if (!types_.find(n.type)) error(fmt::format(msg::kUnknownNodeType, n.type), n.id);
    }

    void check_edge(const records::Edge& e) {
        const GraphNode* src = node(e.from);
        const GraphNode* dst = node(e.to);
        // With an end missing there are no types or ports to compare, and no node is attached to
        // the issue.
        if (!src || !dst) {
            error(fmt::format(msg::kEdgeToMissingNode, e.from, e.to));
            return;
        }
        const NodeType* st = types_.find(src->type);
        const NodeType* dt = types_.find(dst->type);
        // unknown_types has already reported this node, and without its type the ports cannot be
        // judged.
        if (!st || !dt) return;
        const Port* out = find_port(st->outputs, e.from_port);
        if (!out) {
            error(fmt::format(msg::kMissingOutputPort, st->title, e.from_port,
                              port_names(st->outputs)),
                  src->id);
            return;
        }
        const Port* in = find_port(dt->inputs, e.to_port);
        if (!in) {
            error(fmt::format(msg::kMissingInputPort, dt->title, e.to_port,
                              port_names(dt->inputs)),
                  dst->id);
            return;
        }
        // The wildcard works on the input side only. An output of type any going into a text input
        // falls through to the mismatch below.
        if (in->type == PortType::any) return;
        const PortType u = out->type, v = in->type;
        // The one conversion allowed runs one way: text may feed a json input, but json into a
        // text input is an error.
        if (!(u == v || (u == PortType::text && v == PortType::json))) {
            error(fmt::format(msg::kPortTypeMismatch, st->title, out->label,
                              vx::enum_name(u), dt->title, in->label, vx::enum_name(v)));
            return;
        }
        // Values that stay on one worker need no further check. Between workers a model is an
        // error, latent and conditioning give a warning, and the other types pass without remark.
        if (st->worker == dt->worker) return;
        if (u == PortType::model)
            error(fmt::format(msg::kModelHandleAcrossWorkers, st->title, out->label,
                              dt->title, in->label));
        else if (u == PortType::latent || u == PortType::conditioning)
            warning(fmt::format(msg::kTensorAcrossWorkers, vx::enum_name(u), st->title,
                                dt->title));
    }

    void check_inputs(const GraphNode& n) {
        const NodeType* t = types_.find(n.type);
        if (!t) return;
        for (const auto& port : t->inputs) {
            // Counts edges by target id and port name alone, so an edge from a disabled or missing
            // node still counts as wired. Two edges into one port give 2 and the fan-in error,
            // whether or not the port is required.
            size_t wired = std::count_if(g_.edges.begin(), g_.edges.end(), [&](const records::Edge& e) {
                return e.to == n.id && e.to_port == port.name;
            });
            if (wired > 1) error(fmt::format(msg::kInputFanIn, port.label, wired), n.id);
            // A wire or a parameter named like the port is enough; the error needs both to be
            // absent.
            if (port.required && wired == 0 && !param_satisfies(n, port.name))
                error(fmt::format(msg::kRequiredInputMissing, port.label), n.id);
        }
        if (!n.enabled && std::any_of(g_.edges.begin(), g_.edges.end(),
                                      [&](const records::Edge& e) { return e.from == n.id; }))
            warning(msg::kDisabledNodeHasConsumers, n.id);
    }

    void check_device(const GraphNode& n) {
        if (!n.device) return;
        const NodeType* t = types_.find(n.type);
        if (!t) return;
        // Tested before the type's own device list, so a type that lists cloud still gets this
        // error.
        if (*n.device == NodeDevice::cloud) {
            error(fmt::format(msg::kCloudDeviceUnavailable, t->title), n.id);
        } else if (std::find(t->devices.begin(), t->devices.end(), *n.device) == t->devices.end()) {
            error(fmt::format(msg::kDeviceNotAllowed, t->title,
                              device_display_label(*n.device), allowed_devices(t->devices)),
                  n.id);
        }
    }

    void leads_nowhere() {
        bool has_output = std::any_of(g_.nodes.begin(), g_.nodes.end(), [&](const GraphNode& n) {
            // A disabled node is given a null type, so an output node that is switched off does
            // not count as an output.
            const NodeType* t = n.enabled ? types_.find(n.type) : nullptr;
            return t && t->is_output;
        });
        // Without an enabled output there is no end point to lead to, so no node is warned about.
        // The same silence follows when nodes_to_run fails.
        if (!has_output) return;
        auto run = nodes_to_run(g_, types_, std::nullopt);
        if (!run) return;
        for (const auto& n : g_.nodes)
            if (n.enabled && !run->contains(n.id)) warning(msg::kNodeLeadsNowhere, n.id);
    }

    const Graph& g_;
    const NodeTypeSource& types_;
    std::unordered_map<std::string_view, const GraphNode*> by_id_;
    std::vector<GraphIssue> out_;
};

}  // namespace

std::string_view device_display_label(NodeDevice device) {
    switch (device) {
        case NodeDevice::cpu: return msg::kDeviceLabelCpu;
        case NodeDevice::gpu: return msg::kDeviceLabelGpu;
        case NodeDevice::cloud: return msg::kDeviceLabelCloud;
    }
    // Reached only by a value outside the named cases, such as a cast integer. Leaving out a
    // default lets the compiler warn when a new device has no label.
    return msg::kDeviceLabelCpu;
}

std::vector<GraphIssue> validate_graph(const Graph& graph, const NodeTypeSource& types) {
    return Validator(graph, types).run();
}

}  // namespace vx::graph
