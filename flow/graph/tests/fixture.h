// Small graph and catalogue builders for the graph tests: a four-type
// catalogue with two workers on each side of typed edges, and one-line
// node and edge constructors.
#pragma once

#include "vx/catalog/node_type_builder.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/graph_records.h"

#include <string>
#include <vector>

namespace vx::graph::fixture {

using records::Edge;
using records::Graph;
using records::GraphNode;
using records::NodeDevice;
using records::NodeType;
using records::Port;
using records::PortType;

inline GraphNode node(std::string id, std::string type = "src:load", bool enabled = true) {
    GraphNode n;
    n.id = std::move(id);
    n.type = std::move(type);
    n.enabled = enabled;
    return n;
}

inline Edge edge(std::string from, std::string from_port, std::string to, std::string to_port) {
    return Edge{std::move(from), std::move(from_port), std::move(to), std::move(to_port)};
}

// src:load (worker src, cpu only) produces one port of every kind;
// gpu:op (worker gpu) takes one of every kind, "image" required;
// src:op (worker src) takes a model and a latent;
// view:preview is the output node, taking anything on a required "in".
inline std::vector<NodeType> types() {
    auto load = catalog::node_type_with_ports(
        catalog::node_type_new("src:load", "src", "load", "加载", "输入"), {},
        {{"img", "图片", PortType::image, true}, {"txt", "文字", PortType::text, true},
         {"js", "数据", PortType::json, true}, {"anything", "任意", PortType::any, true},
         {"lat", "潜空间", PortType::latent, true}, {"cond", "条件", PortType::conditioning, true},
         {"mdl", "模型", PortType::model, true}});
    load.devices = {NodeDevice::cpu};
    auto op = catalog::node_type_with_ports(
        catalog::node_type_new("gpu:op", "gpu", "op", "处理", "图像"),
        {{"image", "输入图像", PortType::image, true}, {"text", "文本", PortType::text, false},
         {"json", "参数", PortType::json, false}, {"any_in", "随便", PortType::any, false},
         {"latent", "潜变量", PortType::latent, false}, {"cond", "条件", PortType::conditioning, false},
         {"model", "模型句柄", PortType::model, false}},
        {{"out", "结果", PortType::image, true}});
    auto same_worker = catalog::node_type_with_ports(
        catalog::node_type_new("src:op", "src", "op", "同worker", "图像"),
        {{"model", "模型", PortType::model, false}, {"latent", "潜变量", PortType::latent, false}}, {});
    auto preview = catalog::node_type_with_ports(
        catalog::node_type_new("view:preview", "view", "preview", "预览", "输出"),
        {{"in", "内容", PortType::any, true}}, {});
    preview.is_output = true;
    return {load, op, same_worker, preview};
}

}  // namespace vx::graph::fixture
