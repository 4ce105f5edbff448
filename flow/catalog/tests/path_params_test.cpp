// The path-parameter declaration against the catalogue: every parameter or
// text input of a built-in type that reads as a path by its name or title
// is declared (or is on the short list of names the program sanitises), and
// every declared entry names a real parameter or input of a real type.
#include "vx/catalog/builtin_node_types.h"
#include "vx/catalog/path_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>

using namespace vx::catalog;
using vx::records::NodeType;
using vx::records::PortType;

namespace {

bool looks_like_path(std::string_view key, std::string_view title) {
    static const std::regex kKey("path|dir|file|folder|lora|mask|dataset|ref|image|video|audio|weights");
    static constexpr std::array<std::string_view, 9> kTitle = {"路径", "目录", "文件", "LoRA", "蒙版",
                                                               "数据集", "参考图", "参考音频", "参考视频"};
    return std::regex_search(std::string(key), kKey) ||
           std::ranges::any_of(kTitle, [&](std::string_view w) { return title.find(w) != std::string_view::npos; });
}

// Texts whose name or title reads like a path but are none: a voice of the
// library and a dataset's name (each sanitised into one file name inside a
// folder of ours), the words spoken in a reference clip.
bool not_a_path(std::string_view node, std::string_view param) {
    return (node == "tts:tts.synthesize" && (param == "voice" || param == "ref_text")) ||
           (node == "train:dataset.voice" && param == "name");
}

bool declared(const NodeType& type, std::string_view param) {
    return std::ranges::any_of(path_params(type), [&](const PathParam& p) { return p.param == param; });
}

}  // namespace

TEST(PathParams, EveryPathLikeParameterOfTheCatalogueIsDeclared) {
    const auto types = builtin_node_types();
    int checked = 0;
    for (const NodeType& type : types) {
        if (auto props = type.params.find("properties"); props != type.params.end() && props->is_object())
            for (const auto& [key, schema] : props->items()) {
                if (schema.value("type", "") != "string" || schema.contains("enum")) continue;
                if (!looks_like_path(key, schema.value("title", "")) || not_a_path(type.key, key)) continue;
                ++checked;
                EXPECT_TRUE(declared(type, key)) << type.key << " " << key << " is a path nobody checks";
            }
        for (const auto& port : type.inputs) {
            if (port.type != PortType::text || !looks_like_path(port.name, port.label) || not_a_path(type.key, port.name))
                continue;
            ++checked;
            EXPECT_TRUE(declared(type, port.name)) << type.key << " input " << port.name;
        }
        // File inputs are paths by their type, whether the catalogue lists them or not.
        for (const auto& port : type.inputs) {
            if (port.type == PortType::image || port.type == PortType::audio || port.type == PortType::video) {
                EXPECT_TRUE(declared(type, port.name)) << type.key << " input " << port.name;
            }
        }
    }
    EXPECT_GE(checked, 15);  // the heuristic itself still finds the known ones

    for (const PathParam& p : declared_path_params()) {
        auto type = std::ranges::find(types, p.node, &NodeType::key);
        ASSERT_NE(type, types.end()) << p.node;
        const bool param = type->params["properties"].contains(std::string(p.param));
        const bool input = std::ranges::any_of(type->inputs, [&](const auto& port) { return port.name == p.param; });
        EXPECT_TRUE(param || input) << p.node << " has no " << p.param;
    }
}

TEST(PathParams, UsesFollowTheMarksAndPortTypes) {
    const auto types = builtin_node_types();
    auto uses = [&](std::string_view key) {
        std::vector<std::pair<std::string, PathUse>> out;
        for (const PathParam& p : path_params(*std::ranges::find(types, key, &NodeType::key)))
            out.emplace_back(std::string(p.param), p.use);
        return out;
    };
    using enum PathUse;
    using V = std::vector<std::pair<std::string, PathUse>>;
    EXPECT_EQ(uses("core:video"), (V{{"path", path}}));
    EXPECT_EQ(uses("train:dataset.frames"), (V{{"out_dir", path}, {"video", path}}));
    EXPECT_EQ(uses("ltx2:ltx.decode"), (V{{"latents", nested}}));
    EXPECT_EQ(uses("qwen:image.edit"), (V{{"lora", lora}, {"image", path}, {"image2", path}}));
    EXPECT_EQ(uses("prompt:text.optimize"), V{});
}

// A nested value gives every text for the check, as it stands and trimmed (a
// relative one is a path below the data home too); a path parameter's text
// reaches the operation joined to the data home when relative, with its
// blanks unless the operation trims it.
TEST(PathParams, RelativeTextsArePathsBelowTheHome) {
    const auto types = builtin_node_types();
    auto type = [&](std::string_view key) { return *std::ranges::find(types, key, &NodeType::key); };
    using V = std::vector<std::string>;
    EXPECT_EQ(node_path_texts(type("core:preview"), vx::Json{{"value", {"a.png", " ", {{"k", " sub/b "}}, 3}}}),
              (V{"a.png", " sub/b ", "sub/b"}));
    EXPECT_EQ(node_path_texts(type("qwen:image.edit"), vx::Json{{"lora", "style.safetensors"}, {"image", "x.png"}}),
              (V{"x.png"}));
    EXPECT_EQ(node_path_texts(type("qwen:image.edit"), vx::Json{{"lora", "../style.safetensors"}}),
              (V{"../style.safetensors"}));
    EXPECT_EQ(node_path_texts(type("core:image"), vx::Json{{"path", " /abs/t.png "}}), (V{" /abs/t.png ", "/abs/t.png"}));
    EXPECT_EQ(node_path_texts(type("train:dataset.frames"), vx::Json{{"out_dir", " ds "}}), (V{"ds"}));

    const std::filesystem::path home = "/data/home";
    struct Case {
        std::string_view type;
        vx::Json in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"core:audio", {{"path", "clips/a.wav"}, {"n", 3}}, {{"path", "/data/home/clips/a.wav"}, {"n", 3}}},
             {"core:audio", {{"path", " clips/a.wav "}}, {{"path", "/data/home/ clips/a.wav "}}},
             {"core:audio", {{"path", "/abs/a.wav "}}, {{"path", "/abs/a.wav "}}},
             {"core:audio", {{"path", "  "}}, {{"path", "  "}}},
             {"core:audio", {{"path", 5}}, {{"path", 5}}},
             {"train:dataset.frames", {{"out_dir", " ds "}}, {{"out_dir", "/data/home/ds"}}},
             {"train:dataset.voice", {{"out_dir", "ds "}}, {{"out_dir", "/data/home/ds "}}},
             {"mask:mask.invert", {{"mask", " /abs/m.png "}}, {{"mask", " /abs/m.png "}}},
             {"mask:mask.invert", {{"mask", " m.png "}}, {{"mask", "/data/home/m.png"}}},
         })
        EXPECT_EQ(anchor_path_inputs(type(c.type), c.in, home), c.out) << c.in.dump();
    // A nested value is left as it is: its texts need not be paths.
    const vx::Json nested = {{"value", "words/more"}};
    EXPECT_EQ(anchor_path_inputs(type("core:preview"), nested, home), nested);
    // Unless its consumer takes texts against a folder of its own.
    EXPECT_EQ(anchor_nested_texts(type("core:preview"), {{"value", {"a", "/b", " ", {{"k", "c "}}}}, {"x", 1}}, home),
              (vx::Json{{"value", {"/data/home/a", "/b", " ", {{"k", "/data/home/c "}}}}, {"x", 1}}));
}

// A remote caller's written places: what it names, as the operation takes it,
// and what it leaves blank becomes a new folder of its run.
TEST(PathParams, WrittenPlaces) {
    const auto types = builtin_node_types();
    auto type = [&](std::string_view key) { return *std::ranges::find(types, key, &NodeType::key); };
    using V = std::vector<std::string>;
    EXPECT_EQ(node_written_texts(type("train:dataset.frames"), {{"out_dir", " ds "}, {"video", "v.mp4"}}), (V{"ds"}));
    EXPECT_EQ(node_written_texts(type("train:dataset.voice"), {{"out_dir", "ds "}}), (V{"ds "}));
    EXPECT_EQ(node_written_texts(type("train:lora.train"), {{"out_path", " "}, {"dataset", "d"}}), V{});
    const auto fresh = [] { return std::optional<std::filesystem::path>("/run/new"); };
    EXPECT_EQ(own_written_places(type("train:lora.train"), {{"out_path", " "}, {"dataset", "d"}}, fresh),
              (vx::Json{{"out_path", "/run/new/role.safetensors"}, {"dataset", "d"}}));
    EXPECT_EQ(own_written_places(type("train:dataset.frames"), vx::Json::object(), fresh), (vx::Json{{"out_dir", "/run/new"}}));
    EXPECT_EQ(own_written_places(type("train:dataset.frames"), {{"out_dir", "mine"}}, fresh), (vx::Json{{"out_dir", "mine"}}));
}
