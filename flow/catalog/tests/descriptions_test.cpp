// The shared parameter texts and the final description pass: table rules,
// quoted texts byte for byte, and the pass's rules on blank, foreign and
// oddly shaped schemas.
#include "vx/catalog/builtin_node_types.h"
#include "vx/catalog/node_type_builder.h"
#include "vx/catalog/param_descriptions.h"
#include "vx/json.h"
#include "vx/paths.h"
#include "vx/utf8.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vx::catalog {
namespace {

TEST(SharedDescriptions, TableShape) {
    // Every pair once; a text that several pairs share is one setting of
    // several node types, so it describes one parameter name.
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    // Collects, for each text, the parameter names it is used for. Two node types may share a text
    // for "seed", which leaves one name in the set; the same text under "seed" and "steps" would
    // leave two and fail after the loop.
    std::map<std::string_view, std::set<std::string_view>> params_of_text;
    for (const auto& row : shared_param_descriptions()) {
        SCOPED_TRACE(std::string(row.type_key) + " " + std::string(row.param));
        EXPECT_TRUE(pairs.insert({row.type_key, row.param}).second) << "pair listed twice";
        params_of_text[row.text].insert(row.param);
        // A help text on one line: valid UTF-8, not blank (the fill would
        // take a blank one for none), nothing around it.
        EXPECT_TRUE(utf8::valid(row.text)) << row.text;
        EXPECT_FALSE(paths::trim_white_space(row.text).empty()) << row.text;
        EXPECT_EQ(paths::trim_white_space(row.text), row.text) << row.text;
        EXPECT_EQ(row.text.find('\n'), std::string_view::npos) << row.text;
    }
    for (const auto& [text, params] : params_of_text) EXPECT_EQ(params.size(), 1u) << text;
}

// Guards against rows that have no effect: a misspelt type or parameter would match nothing in the
// catalogue. A row for a parameter that already has its own visible text fails too, because the
// fill keeps that text and the comparison then differs.
TEST(SharedDescriptions, EveryEntryNamesAParameterOfItsType) {
    auto types = builtin_node_types();
    std::map<std::string, const vx::Json*> props;
    // The map holds pointers into types, so types must stay alive and unchanged while props is
    // used.
    for (const auto& t : types) props[t.key] = &t.params.at("properties");
    for (const auto& row : shared_param_descriptions()) {
        SCOPED_TRACE(std::string(row.type_key) + " " + std::string(row.param));
        auto it = props.find(std::string(row.type_key));
        // Both ASSERTs must come before the lookup below: it has to point at an entry, and [] on a
        // const Json does not add a missing key.
        ASSERT_NE(it, props.end());
        ASSERT_TRUE(it->second->contains(row.param));
        EXPECT_EQ((*it->second)[std::string(row.param)]["description"], std::string(row.text));
    }
}

TEST(SharedDescriptions, QuotedTextsAndPerTypeTexts) {
    EXPECT_EQ(shared_param_description("core:video", "path"),
              "本机文件路径：MCP 客户端要填「服务端能读到的路径」；跨机器先用 import_assets 复制进来");
    EXPECT_EQ(shared_param_description("core:image", "path"), shared_param_description("core:audio", "path"));
    EXPECT_EQ(shared_param_description("latent:latent.sample", "steps"),
              "采样步数：FLUX 常 28–40（配加速 LoRA 可 4–8），SD1.5 常 20–30");
    EXPECT_EQ(shared_param_description("image:image.sheet", "background"), "留白与空位的底色（十六进制，如 #000000）");
    EXPECT_EQ(shared_param_description("indextts:it.token_gen", "seed"), "随机种子：-1=每次随机；固定它可复现同一段朗读");
    EXPECT_EQ(shared_param_description("h3:video.av.ref2v", "seconds"),
              "时长（秒）：24fps，内部按 17k+5 对齐，5 秒实际出 124 帧（≈5.17s），不是严格 5.000");
    auto a = shared_param_description("prompt:storyboard", "seed");
    auto b = shared_param_description("latent:latent.sample", "seed");
    auto c = shared_param_description("indextts:it.token_gen", "seed");
    // The optionals are dereferenced next, so an absent text has to end the test here.
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*b, *c);
    // Three reasons for having no shared text: radius exists on this type but has no row, seed is
    // not a parameter of it, and aspect on the next type carries its text inline in the schema.
    EXPECT_EQ(shared_param_description("mask:mask.dilate", "radius"), std::nullopt);
    EXPECT_EQ(shared_param_description("mask:mask.dilate", "seed"), std::nullopt);
    EXPECT_EQ(shared_param_description("h3:video.av.t2v", "aspect"), std::nullopt);
    EXPECT_EQ(shared_param_description("", "seed"), std::nullopt);
}

TEST(SharedDescriptions, VideoAndSpeechParametersAllEndDescribed) {
    for (const auto& t : builtin_node_types()) {
        bool covered = t.worker == "ltx2" || t.worker == "h3" || t.worker == "tts" ||
                       t.worker == "cosyvoice3" || t.worker == "indextts";
        // Other workers may leave parameters without a text, so they are skipped. A covered type
        // with no parameters, such as ltx2:ltx.decode, passes with nothing to check.
        if (!covered) continue;
        for (const auto& [name, p] : t.params.at("properties").items()) {
            SCOPED_TRACE(t.key + " " + name);
            ASSERT_TRUE(p.contains("description"));
            EXPECT_TRUE(has_visible_text(p["description"].get<std::string>()));
        }
    }
}

// Builds a type around the given properties. The key matters because the shared texts are looked
// up by it; the other constructor texts play no part and stay empty. The JSON must parse, since
// value() throws otherwise.
records::NodeType with_props(std::string_view key, const char* props_json) {
    auto t = node_type_new(key, "", "", "", "");
    t.params["properties"] = vx::json::parse(props_json).value();
    return t;
}

std::string props_text(const records::NodeType& t) { return vx::json::write(t.params["properties"]); }

// The results are compared as text, so the position of the description counts: an absent one goes
// last, while a blank or non-string one is replaced where it stands.
TEST(FillParamDescriptions, ReplacesOnlyMissingOrBlankTexts) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    };
    const std::string seed = std::string(*shared_param_description("latent:latent.sample", "seed"));
    const Case cases[] = {
        {"absent: appended last", R"({"seed":{"type":"integer","title":"种子"}})",
         R"({"seed":{"type":"integer","title":"种子","description":"SEED"}})"},
        {"empty: replaced in place", R"({"seed":{"type":"integer","description":"","title":"种子"}})",
         R"({"seed":{"type":"integer","description":"SEED","title":"种子"}})"},
        {"ideographic space", R"({"seed":{"description":"\u3000 \t","type":"integer"}})",
         R"({"seed":{"description":"SEED","type":"integer"}})"},
        {"not a string", R"({"seed":{"type":"integer","description":5,"title":"种子"}})",
         R"({"seed":{"type":"integer","description":"SEED","title":"种子"}})"},
        {"own text kept", R"({"seed":{"type":"integer","description":"自己的"}})",
         R"({"seed":{"type":"integer","description":"自己的"}})"},
        {"no entry keeps blank", R"({"radius":{"type":"integer","description":" "}})",
         R"({"radius":{"type":"integer","description":" "}})"},
        {"property not an object", R"({"seed":7})", R"({"seed":7})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<records::NodeType> list{with_props("latent:latent.sample", c.before)};
        fill_param_descriptions(list);
        std::string want = vx::json::write(vx::json::parse(c.after).value());
        // SEED marks the place where the shared text is expected; cases without it must come out
        // as typed. The text is put in raw after writing, so this fits a text that JSON writes
        // without escapes.
        if (auto at = want.find("SEED"); at != std::string::npos) want.replace(at, 4, seed);
        EXPECT_EQ(props_text(list[0]), want);
        // After the first pass the text is visible and so counts as the parameter's own, which is
        // why the second pass has to leave it.
        fill_param_descriptions(list);  // a second pass changes nothing
        EXPECT_EQ(props_text(list[0]), want);
    }
}

TEST(FillParamDescriptions, LeavesOddlyShapedParamsAlone) {
    auto no_object = node_type_new("latent:latent.sample", "", "", "", "");
    // Three shapes the pass must step over: params that is an array, a seed that sits beside
    // "type" instead of under "properties", and "properties" that is an array. The key has a
    // shared text for seed, so a pass that searched too widely would alter the second one.
    no_object.params = vx::Json::array({1, 2});
    auto no_props = node_type_new("latent:latent.sample", "", "", "", "");
    no_props.params = vx::json::parse(R"({"type":"object","seed":{"type":"integer"}})").value();
    auto props_array = node_type_new("latent:latent.sample", "", "", "", "");
    props_array.params["properties"] = vx::Json::array({vx::Json::object()});
    std::vector<records::NodeType> list{no_object, no_props, props_array};
    auto before = list;
    fill_param_descriptions(list);
    EXPECT_EQ(list, before);
}

TEST(HasVisibleText, UnicodeWhiteSpace) {
    EXPECT_FALSE(has_visible_text(""));
    // Besides the ASCII blanks this holds the ideographic space, the no-break space and the em
    // space, which a check for ASCII white space would take for visible text.
    EXPECT_FALSE(has_visible_text(" \t\r\n\u3000\u00a0\u2003"));
    EXPECT_TRUE(has_visible_text(" a "));
    EXPECT_TRUE(has_visible_text("\u3000字"));
    EXPECT_TRUE(has_visible_text("\xff"));  // an invalid byte is not white space
}

}  // namespace
}  // namespace vx::catalog
