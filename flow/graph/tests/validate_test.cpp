// Validation findings, word for word, on fixture graphs against a small
// catalogue, an empty one and the built-in catalogue through the lookup
// interface.
#include "vx/graph/validate.h"

#include "fixture.h"
#include "vx/catalog/builtin_node_types.h"

#include <gtest/gtest.h>

namespace vx::graph {
namespace {

using namespace fixture;

// The node is left out for findings about an edge or the whole graph; where it is given, the issue
// belongs to that node.
GraphIssue err(std::string msg, std::optional<std::string> node = std::nullopt) {
    return {std::move(msg), std::move(node), IssueLevel::error};
}
GraphIssue warn(std::string msg, std::optional<std::string> node = std::nullopt) {
    return {std::move(msg), std::move(node), IssueLevel::warning};
}

// Takes and returns the node by value, so the helpers can be nested, as in
// on_device(with_param(...)). An existing key is replaced.
GraphNode with_param(GraphNode n, std::string key, vx::Json value) {
    n.params.insert_or_assign(std::move(key), std::move(value));
    return n;
}
GraphNode on_device(GraphNode n, NodeDevice d) {
    n.device = d;
    return n;
}

// A source feeding the gpu op's required image input, so a case shows only
// the finding it is about.
Graph fed_op(std::vector<Edge> extra) {
    // The feeding edge counts as one wire into "image", so a case that adds more wires there has
    // to expect it in the total.
    Graph g{{node("s"), node("op", "gpu:op")}, {edge("s", "img", "op", "image")}};
    g.edges.insert(g.edges.end(), extra.begin(), extra.end());
    return g;
}

struct Case {
    std::string name;
    Graph graph;
    std::vector<GraphIssue> want;
};

void run_cases(const std::vector<Case>& cases, const NodeTypeSource& types) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are compared as JSON text, so the number and order of the findings count too,
        // and a failure prints something readable.
        EXPECT_EQ(graph_issues_to_json(validate_graph(c.graph, types)), graph_issues_to_json(c.want));
    }
}

TEST(ValidateGraph, EdgeFindings) {
    const auto catalogue = types();
    // Types are not symmetric: text may go into json but json not into text, and an "any" output
    // fits only an "any" input, though that input takes everything, even a model from another
    // worker. The "any into image" graph is spelled out because fed_op would already have a wire
    // on that input. In "missing node", the edge from "nobody" still counts as a wire, hence 1 + 1
    // = 2. With an unknown type at one end, even the wrong port "zzz" on the known end goes
    // unreported.
    const std::vector<Case> cases = {
        {"empty graph", {}, {}},
        {"text into json", fed_op({edge("s", "txt", "op", "json")}), {}},
        {"anything into any", fed_op({edge("s", "anything", "op", "any_in")}), {}},
        {"json into text", fed_op({edge("s", "js", "op", "text")}),
         {err("类型不匹配：加载「数据」是 json，接不到 处理「文本」的 text")}},
        {"any into image", Graph{{node("s"), node("op", "gpu:op")}, {edge("s", "anything", "op", "image")}},
         {err("类型不匹配：加载「任意」是 any，接不到 处理「输入图像」的 image")}},
        {"model across workers", fed_op({edge("s", "mdl", "op", "model")}),
         {err("模型句柄不能跨 worker：加载「模型」→ 处理「模型句柄」（句柄只在同一 worker 会话内有效）")}},
        {"model across workers into any", fed_op({edge("s", "mdl", "op", "any_in")}), {}},
        {"model within one worker", Graph{{node("s"), node("t", "src:op")}, {edge("s", "mdl", "t", "model")}}, {}},
        {"latent and conditioning across workers warn",
         fed_op({edge("s", "lat", "op", "latent"), edge("s", "cond", "op", "cond")}),
         {warn("latent 跨 worker 传递（加载 → 处理）：会经由磁盘文件，速度较慢"),
          warn("conditioning 跨 worker 传递（加载 → 处理）：会经由磁盘文件，速度较慢")}},
        {"missing node", fed_op({edge("s", "img", "ghost", "image"), edge("nobody", "x", "op", "image")}),
         {err("连线指向不存在的节点：s → ghost"), err("连线指向不存在的节点：nobody → op"),
          err("输入「输入图像」被接了 2 条线，只能接一条", "op")}},
        {"missing ports list what exists",
         Graph{{node("s"), node("op", "gpu:op"), node("t")},
               {edge("s", "img", "op", "image"), edge("s", "pic", "op", "text"), edge("s", "img", "op", "picture"),
                edge("op", "out", "t", "x")}},
         {err("加载 没有输出端口 pic（可用：img, txt, js, anything, lat, cond, mdl）", "s"),
          err("处理 没有输入端口 picture（可用：image, text, json, any_in, latent, cond, model）", "op"),
          err("加载 没有输入端口 x（可用：无）", "t")}},
        {"unknown type stops the edge checks",
         Graph{{node("s"), node("u", "nope:x")}, {edge("s", "zzz", "u", "in")}}, {err("未知节点类型：nope:x", "u")}},
    };
    run_cases(cases, NodeTypeList(catalogue));
}

TEST(ValidateGraph, NodeFindings) {
    const auto catalogue = types();
    const std::string required = "必填输入「输入图像」既没连线也没填参数";
    // Of three nodes called "a", the second and third are reported, and the shared id also brings
    // the cycle error. A param satisfies a required input unless it is null or blank text; 0,
    // false and empty containers count as given. Three wires are fed_op's one plus two extra. When
    // op is disabled, v is warned about because its only source is cut off. In the side chain, s2
    // and op are warned about, but the disabled "off" is not. The pruning warning needs an output
    // node somewhere in the graph.
    const std::vector<Case> cases = {
        {"duplicate ids, later ones only, and the cycle they make",
         Graph{{node("a"), node("a"), node("b"), node("a")}, {}},
         {err("节点 id 重复：a", "a"), err("节点 id 重复：a", "a"), err("图中存在环：工作流必须是 DAG")}},
        {"required input neither wired nor given", Graph{{node("op", "gpu:op")}, {}}, {err(required, "op")}},
        {"spaces only do not count", Graph{{with_param(node("op", "gpu:op"), "image", "  \t")}, {}}, {err(required, "op")}},
        {"full-width space only does not count", Graph{{with_param(node("op", "gpu:op"), "image", "\u3000")}, {}},
         {err(required, "op")}},
        {"null does not count", Graph{{with_param(node("op", "gpu:op"), "image", nullptr)}, {}}, {err(required, "op")}},
        {"a path counts", Graph{{with_param(node("op", "gpu:op"), "image", " a.png ")}, {}}, {}},
        {"zero counts", Graph{{with_param(node("op", "gpu:op"), "image", 0)}, {}}, {}},
        {"false counts", Graph{{with_param(node("op", "gpu:op"), "image", false)}, {}}, {}},
        {"empty array counts", Graph{{with_param(node("op", "gpu:op"), "image", vx::Json::array())}, {}}, {}},
        {"empty object counts", Graph{{with_param(node("op", "gpu:op"), "image", vx::Json::object())}, {}}, {}},
        {"three wires into one input", fed_op({edge("s", "img", "op", "image"), edge("s", "img", "op", "image")}),
         {err("输入「输入图像」被接了 3 条线，只能接一条", "op")}},
        {"disabled node is still checked and warned about",
         Graph{{node("op", "gpu:op", false), node("v", "view:preview")}, {edge("op", "out", "v", "in")}},
         {err(required, "op"), warn("节点已停用，但仍有下游依赖它的产物，运行时下游会被跳过", "op"),
          warn("未通向任何输出节点，运行时会被剪枝（接一张「预览」卡即可让它执行）", "v")}},
        {"gpu on a cpu-only type", Graph{{on_device(node("s"), NodeDevice::gpu)}, {}},
         {err("加载 不支持运行在 本地 GPU,只能选 CPU", "s")}},
        {"cloud is not available", Graph{{on_device(node("s"), NodeDevice::cloud)}, {}},
         {err("加载 选了「云端」,但云端算力尚未接入,请改回 CPU 或本地 GPU", "s")}},
        {"allowed devices", fed_op({}), {}},
        {"cycle", Graph{{node("a", "gpu:op"), node("b", "gpu:op")}, {edge("a", "out", "b", "image"), edge("b", "out", "a", "image")}},
         {err("图中存在环：工作流必须是 DAG")}},
        {"side chain leads nowhere",
         Graph{{node("s"), node("v", "view:preview"), node("s2"), node("op", "gpu:op"), node("off", "src:load", false)},
               {edge("s", "img", "v", "in"), edge("s2", "img", "op", "image")}},
         {warn("未通向任何输出节点，运行时会被剪枝（接一张「预览」卡即可让它执行）", "s2"),
          warn("未通向任何输出节点，运行时会被剪枝（接一张「预览」卡即可让它执行）", "op")}},
        {"no output node, no pruning advice", Graph{{node("s"), node("s2")}, {}}, {}},
    };
    run_cases(cases, NodeTypeList(catalogue));
}

TEST(ValidateGraph, EmptyCatalogueReportsOnlyStructure) {
    // The graph has a fault for each structural check: a repeated id, types the catalogue doesn't
    // know and an edge to nowhere.
    Graph g{{node("a"), node("b", "gpu:op"), node("a")}, {edge("a", "img", "b", "image"), edge("a", "img", "gone", "x")}};
    const std::vector<records::NodeType> none;
    // The order shows separate passes: repeated ids first, then unknown types in node order, then
    // edges, then the cycle. The edge from a to b gets no port finding because neither type is
    // known.
    EXPECT_EQ(graph_issues_to_json(validate_graph(g, NodeTypeList(none))),
              graph_issues_to_json({err("节点 id 重复：a", "a"), err("未知节点类型：src:load", "a"),
                                    err("未知节点类型：gpu:op", "b"), err("未知节点类型：src:load", "a"),
                                    err("连线指向不存在的节点：a → gone"), err("图中存在环：工作流必须是 DAG")}));
}

// The lookup interface lets further node types (plugins) follow the
// built-in ones; the first key match wins.
class BuiltinThenExtra final : public NodeTypeSource {
public:
    BuiltinThenExtra() : builtin_(catalog::builtin_node_types()) {
        // The extra type has one required text input and no outputs, which is enough to show that
        // its ports are really used.
        auto t = catalog::node_type_new("myplugin:echo", "myplugin", "echo", "回声", "插件");
        extra_.push_back(catalog::node_type_with_ports(std::move(t), {{"text", "文本", PortType::text, true}}, {}));
    }
    // The built-in types are asked first, so an extra type with the same key would stay hidden.
    // The lists are temporaries, so the pointer returned has to lead into the vectors held by this
    // object, and it is of use only as long as the object lives.
    const records::NodeType* find(std::string_view key) const override {
        if (const auto* t = NodeTypeList(builtin_).find(key)) return t;
        return NodeTypeList(extra_).find(key);
    }

private:
    std::vector<records::NodeType> builtin_;
    std::vector<records::NodeType> extra_;
};

TEST(ValidateGraph, BuiltinCatalogueTexts) {
    const BuiltinThenExtra types;
    // In the device case the required text is filled in, so only the device is reported. In the
    // last case e stands before u, yet u's unknown type comes first: types are checked for the
    // whole graph before inputs are. The plugin type is found there, while "other:echo", with the
    // same capability under another worker, is not.
    const std::vector<Case> cases = {
        {"required input names the port's label", Graph{{node("p", "prompt:image.optimize")}, {}},
         {err("必填输入「正向提示词（中文）」既没连线也没填参数", "p")}},
        {"device the type excludes",
         Graph{{on_device(with_param(node("p", "prompt:image.optimize"), "text", "一只猫"), NodeDevice::gpu)}, {}},
         {err("提示词优化 · 图像 不支持运行在 本地 GPU,只能选 CPU", "p")}},
        {"plugin type after the built-in ones", Graph{{node("e", "myplugin:echo"), node("u", "other:echo")}, {}},
         {err("未知节点类型：other:echo", "u"), err("必填输入「文本」既没连线也没填参数", "e")}},
    };
    run_cases(cases, types);
}

}  // namespace
}  // namespace vx::graph
