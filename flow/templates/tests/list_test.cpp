// The built-in list as a whole: order, names, categories and sizes, fresh
// equal lists on every call, the JSON form (key orders, number kinds, empty
// lists and params), the lookup by id, the prompt helper, the conversion to a
// graph, and the conventions every template keeps.
#include "vx/templates/builtin_templates.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace vx::templates {
namespace {

using records::FlowTemplate;

struct Row {
    const char* id;
    const char* name;
    const char* category;
    size_t nodes;
    size_t edges;
};

const Row kList[] = {
    {"t2i", "文生图（FLUX）", "生图", 6, 5},
    {"i2i", "图生图（FLUX）", "生图", 7, 6},
    {"i2i-ab", "图生图 A/B（FLUX vs SD1.5）", "生图", 12, 13},
    {"i2i-lockface", "锁脸改图（FLUX）", "生图", 9, 8},
    {"kontext-edit", "指令改图（FLUX Kontext）", "生图", 6, 6},
    {"crop-redraw-atomic", "局部重绘（画哪改哪）", "生图", 3, 2},
    {"upscale-atomic", "图像放大（Real-ESRGAN · 算子版）", "生图", 3, 2},
    {"lockface-atomic", "锁脸人像（FLUX PuLID）", "生图", 8, 7},
    {"lockface-redux", "双锁人设（PuLID 锁脸 + Redux 锁整体）", "生图", 9, 8},
    {"t2i-t2v", "文生图 → 图生视频", "视频", 7, 8},
    {"i2v-keyframes", "图生视频 · 首尾帧（LTX-2）", "视频", 6, 6},
    {"i2v-reference", "视频 · 参考图 + 提示词（图生视频）", "视频", 4, 4},
    {"h3-t2v", "文生视频 · 带声（H3）", "视频", 3, 2},
    {"h3-i2v", "图生视频 · 带声（H3）", "视频", 4, 3},
    {"h3-keyframes", "图生视频 · 首尾帧（H3）", "视频", 6, 5},
    {"character-sheet", "角色档案 · 五视图（PuLID + Kontext）", "人设", 33, 35},
    {"digital-human", "数字人口播", "视频", 13, 17},
    {"long-video", "长视频分段（LTX-2）", "视频", 3, 3},
    {"lipsync", "口型同步（算子链）", "口型", 7, 9},
    {"lipsync-ls", "口型同步 LS（算子链）", "口型", 7, 9},
    {"tts-cv", "语音合成 CV（算子链）", "音频", 5, 5},
    {"tts-it", "语音合成 IT（算子链）", "音频", 5, 5},
    {"face-drive", "面部驱动 LP（算子链）", "口型", 7, 7},
    {"transcribe-chain", "语音转写（算子链）", "音频", 4, 3},
    {"ltx2-chain", "文生视频 LTX（算子链）", "视频", 5, 6},
};

TEST(TemplatesList, OrderNamesCategoriesAndSizes) {
    auto list = builtin_flow_templates();
    ASSERT_EQ(list.size(), std::size(kList));
    size_t nodes = 0, edges = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& t = list[i];
        SCOPED_TRACE(kList[i].id);
        EXPECT_EQ(t.id, kList[i].id);
        EXPECT_EQ(t.name, kList[i].name);
        EXPECT_EQ(t.category, kList[i].category);
        EXPECT_EQ(t.nodes.size(), kList[i].nodes);
        EXPECT_EQ(t.edges.size(), kList[i].edges);
        EXPECT_TRUE(t.required_models.empty());
        EXPECT_TRUE(t.required_plugins.empty());
        nodes += t.nodes.size();
        edges += t.edges.size();
    }
    EXPECT_EQ(nodes, 182u);
    EXPECT_EQ(edges, 184u);
}

TEST(TemplatesList, EveryCallBuildsANewEqualList) {
    auto a = builtin_flow_templates();
    auto b = builtin_flow_templates();
    EXPECT_EQ(a, b);
    a[0].nodes[0].params["seed"] = 7;
    a[15].nodes.clear();
    a.pop_back();
    EXPECT_EQ(b.size(), 25u);
    EXPECT_EQ(b[0].nodes[0].params["seed"], 42);
    EXPECT_EQ(b[15].nodes.size(), 33u);
    EXPECT_EQ(builtin_flow_templates(), b);
}

// The whole written form of the first template: key orders, positions as
// floats, integers as integers, empty params and lists written out.
TEST(TemplatesList, JsonFormOfATemplate) {
    auto list = builtin_flow_templates();
    EXPECT_EQ(vx::to_json_text(list[0]),
              R"({"id":"t2i","name":"文生图（FLUX）","description":"中文描述 → 英文提示词 → 文本编码 → 空 Latent → 采样 → VAE 解码。可单独调参 / 复用中间产物","category":"生图","required_models":[],"required_plugins":[],"nodes":[)"
              R"({"id":"prompt","type":"prompt:image.optimize","x":40.0,"y":160.0,"params":{"text":"夕阳下的少女站在海边，微风拂动裙摆，电影感画面","seed":42}},)"
              R"({"id":"cond","type":"cond:cond.text_encode","x":360.0,"y":120.0,"params":{}},)"
              R"({"id":"empty","type":"latent:latent.empty","x":360.0,"y":380.0,"params":{"width":1024,"height":1024,"seed":42}},)"
              R"({"id":"sample","type":"latent:latent.sample","x":680.0,"y":240.0,"params":{"seed":42}},)"
              R"({"id":"decode","type":"latent:latent.decode","x":1000.0,"y":240.0,"params":{}},)"
              R"({"id":"preview","type":"core:preview","x":1320.0,"y":240.0,"params":{}}],"edges":[)"
              R"({"from":"prompt","from_port":"text","to":"cond","to_port":"prompt"},)"
              R"({"from":"cond","from_port":"conditioning","to":"sample","to_port":"conditioning"},)"
              R"({"from":"empty","from_port":"latent","to":"sample","to_port":"latent"},)"
              R"({"from":"sample","from_port":"latent","to":"decode","to_port":"latent"},)"
              R"({"from":"decode","from_port":"image","to":"preview","to_port":"value"}]})");
    // Floats stay floats where a template writes them so.
    EXPECT_EQ(vx::to_json_text(list[1].nodes[4].params),
              R"({"steps":40,"guidance":4.0,"denoise":0.85,"seed":42})");
}

TEST(TemplatesList, KeyOrdersOfEveryRecord) {
    auto keys = [](const vx::Json& obj) {
        std::vector<std::string> out;
        for (const auto& [k, v] : obj.items()) out.push_back(k);
        return out;
    };
    const std::vector<std::string> tkeys = {"id", "name", "description", "category",
                                            "required_models", "required_plugins", "nodes", "edges"};
    const std::vector<std::string> nkeys = {"id", "type", "x", "y", "params"};
    const std::vector<std::string> ekeys = {"from", "from_port", "to", "to_port"};
    vx::Json list = vx::to_json_value(builtin_flow_templates());
    for (const auto& t : list) {
        EXPECT_EQ(keys(t), tkeys);
        EXPECT_EQ(t["required_models"], vx::Json::array());
        EXPECT_EQ(t["required_plugins"], vx::Json::array());
        for (const auto& n : t["nodes"]) {
            EXPECT_EQ(keys(n), nkeys);
            EXPECT_TRUE(n["params"].is_object());
            EXPECT_TRUE(n["x"].is_number_float() && n["y"].is_number_float());
        }
        for (const auto& e : t["edges"]) EXPECT_EQ(keys(e), ekeys);
    }
}

TEST(TemplatesList, LookupIsByExactId) {
    auto list = builtin_flow_templates();
    for (const Row& r : kList) {
        const FlowTemplate* t = find_template(list, r.id);
        ASSERT_TRUE(t) << r.id;
        EXPECT_EQ(t->id, r.id);
    }
    for (const char* id : {"T2I", "Ltx2-Chain", "LIPSYNC", "t2i ", "", "t2i-"})
        EXPECT_FALSE(find_template(list, id)) << id;
}

TEST(TemplatesList, PromptParamsKeepThreeKeysInOrder) {
    EXPECT_EQ(vx::to_json_text(template_prompt_params("a", "")),
              R"({"prompt":"a","negative":"","model":"flux"})");
}

TEST(TemplatesList, TemplateToGraphCopiesNodesAndEdges) {
    auto list = builtin_flow_templates();
    const FlowTemplate before = list[0];
    auto g = template_to_graph(list[0]);
    EXPECT_EQ(list[0], before);
    ASSERT_EQ(g.nodes.size(), 6u);
    ASSERT_EQ(g.edges.size(), 5u);
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        EXPECT_EQ(g.nodes[i].id, before.nodes[i].id);
        EXPECT_EQ(g.nodes[i].type, before.nodes[i].type);
        EXPECT_EQ(g.nodes[i].params, before.nodes[i].params);
        EXPECT_TRUE(g.nodes[i].enabled);
        EXPECT_EQ(g.nodes[i].retries, 0u);
        EXPECT_FALSE(g.nodes[i].device);
        EXPECT_FALSE(g.nodes[i].timeout_ms);
    }
    for (size_t i = 0; i < g.edges.size(); ++i) {
        const auto& e = before.edges[i];
        EXPECT_EQ(g.edges[i], (records::Edge{e.from, e.from_port, e.to, e.to_port}));
    }
    vx::Json node = vx::to_json_value(g.nodes[0]);
    EXPECT_FALSE(node.contains("x"));
    EXPECT_FALSE(node.contains("y"));
}

// What every template keeps: id forms, distinct node ids, edges between its
// own nodes, loaders without params, and a preview fed through "value".
TEST(TemplatesList, ConventionsOfEveryTemplate) {
    const std::regex template_id("[a-z0-9]+(-[a-z0-9]+)*");
    const std::regex node_id("[a-z0-9]+(_[a-z0-9]+)*");
    std::set<std::string> ids;
    for (const auto& t : builtin_flow_templates()) {
        SCOPED_TRACE(t.id);
        EXPECT_TRUE(std::regex_match(t.id, template_id));
        EXPECT_TRUE(ids.insert(t.id).second);
        std::set<std::string> nodes;
        for (const auto& n : t.nodes) {
            EXPECT_TRUE(std::regex_match(n.id, node_id)) << n.id;
            EXPECT_TRUE(nodes.insert(n.id).second) << n.id;
            if (n.type == "core:image" || n.type == "core:video" || n.type == "core:audio") {
                EXPECT_TRUE(n.params.empty()) << n.id;
            }
        }
        bool preview = false;
        for (const auto& e : t.edges) {
            EXPECT_TRUE(nodes.contains(e.from)) << e.from;
            EXPECT_TRUE(nodes.contains(e.to)) << e.to;
            for (const auto& n : t.nodes)
                if (n.id == e.to && n.type == "core:preview" && e.to_port == "value") preview = true;
        }
        EXPECT_TRUE(preview);
    }
}

// Seeds are the integer 42 everywhere but the character sheet's face row (41)
// and turned views (43, 44, 45); the face-lock sampler always has its four
// params in order, 40 / 4.0 / 0.8 / 42 outside the sheet's face row.
TEST(TemplatesList, SeedsAndFaceLockSampler) {
    const std::map<std::string, uint64_t> other_seeds = {
        {"e_face", 41}, {"s_face", 41}, {"k_quarter", 43}, {"k_side", 44}, {"k_back", 45}};
    size_t samplers = 0;
    for (const auto& t : builtin_flow_templates()) {
        for (const auto& n : t.nodes) {
            SCOPED_TRACE(t.id + "/" + n.id);
            bool sheet_row = t.id == "character-sheet" && other_seeds.contains(n.id);
            if (const vx::Json* seed = n.params.get("seed")) {
                EXPECT_TRUE(seed->is_number_unsigned());
                EXPECT_EQ(seed->get<uint64_t>(), sheet_row ? other_seeds.at(n.id) : 42u);
            } else {
                EXPECT_FALSE(sheet_row);
            }
            if (n.type != "pulid:pulid.sample") continue;
            ++samplers;
            bool face_row = t.id == "character-sheet" && n.id == "s_face";
            EXPECT_EQ(vx::to_json_text(n.params),
                      face_row ? R"({"steps":40,"guidance":4.0,"id_weight":0.9,"seed":41})"
                               : R"({"steps":40,"guidance":4.0,"id_weight":0.8,"seed":42})");
        }
    }
    EXPECT_EQ(samplers, 5u);
}

}  // namespace
}  // namespace vx::templates
