// The shared MiniMax H3 parameter schema, member for member, and how the
// three H3 node types carry it after the description pass.
#include "vx/catalog/builtin_node_types.h"
#include "vx/catalog/h3_schema.h"
#include "vx/catalog/param_descriptions.h"
#include "vx/json.h"
#include "vx/record.h"

#include <gtest/gtest.h>

namespace vx::catalog {
namespace {

// Typed from the published table: 16 shared rows with the inline texts.
constexpr std::string_view kSharedRows = R"(
"width":{"type":"integer","title":"宽（0=自动）","default":WIDTH},
"height":{"type":"integer","title":"高（0=自动）","default":HEIGHT},
"aspect":{"type":"string","title":"画面比例（无首帧时生效）","default":"","description":"写 16:9 / 9:16 / 1:1 这种；宽高非 0 时无效"},
"megapixels":{"type":"number","title":"目标面积（百万像素）","default":1.0},
"fit":{"type":"string","title":"首尾帧贴合","default":"","enum":["","stretch","crop"],
       "enumNames":["默认（首帧拉伸 / 尾帧裁剪）","拉伸（铺满，可能变形）","裁剪（保比例，切掉边缘）"],
       "description":"图片比例和输出画布不一致时才起作用：拉伸=把图硬压满画布（人会被拉胖/拉瘦）；裁剪=保持比例、切掉溢出的边。首帧想完全不变形就选「裁剪」，或把分辨率设为「自动（跟随首帧）」"},
"seconds":{"type":"number","title":"时长（秒）","default":5},
"steps":{"type":"integer","title":"步数","default":4},
"seed":{"type":"integer","title":"种子（负数=随机）","default":42},
"sampler":{"type":"string","title":"采样器","default":"res-multistep","enum":["res-multistep","euler"]},
"shift_video":{"type":"number","title":"视频 shift","default":12.0},
"shift_audio":{"type":"number","title":"音频 shift","default":3.0},
"lora":{"type":"string","title":"加速 LoRA","default":"minimax_h3_fl2v_turbo_4step_v1.0_768p_comfyui_bf16.safetensors",
        "description":"相对 models/h3/loras/ 的文件名或绝对路径；清空则按原生 20 步跑（慢 5 倍）"},
"lora_strength":{"type":"number","title":"LoRA 强度","default":1.0},
"crf":{"type":"integer","title":"画质 CRF（越小越好）","default":18},
"guide_frame":{"type":"integer","title":"图片锚点帧号","default":0},
"guide_audio_frame":{"type":"integer","title":"音频锚点帧号","default":0})";

// Starts with a comma because it is appended directly to the shared rows, whose last row has none.
// These two rows bring the 16 shared parameters to 18.
constexpr std::string_view kReferenceRows = R"(,
"ref_image_size":{"type":"string","title":"参考图缩放","default":"match","enum":["match","max"],
                  "description":"match=缩到生成面积；max=2048 短边，身份保真最好但更慢"},
"ref_video_mute":{"type":"boolean","title":"丢弃参考视频的原声","default":false})";

// Builds the expected schema text. The upper-case marks WIDTH and HEIGHT do not collide with the
// lower-case member names, and 5 and 6 are their lengths. Parsing and writing again removes the
// line breaks of the typed table but keeps member order and number kind.
std::string expected(bool reference, std::string_view w, std::string_view h) {
    std::string rows(kSharedRows);
    rows.replace(rows.find("WIDTH"), 5, w);
    rows.replace(rows.find("HEIGHT"), 6, h);
    std::string text = R"({"type":"object","properties":{)" + rows + (reference ? std::string(kReferenceRows) : "") + "}}";
    auto v = vx::json::parse(text);
    // An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
    // here and the empty result makes the caller's comparison fail as well.
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
    return v ? vx::json::write(*v) : "";
}

TEST(H3Schema, MatchesTheTableMemberForMember) {
    // The comparison is on text, so 12.0 for shift_video must not turn into 12, nor 5 for seconds
    // into 5.0. Width and height change the defaults and the flag adds the reference rows.
    EXPECT_EQ(vx::json::write(h3_params_schema(false, 1280, 736)), expected(false, "1280", "736"));
    EXPECT_EQ(vx::json::write(h3_params_schema(false, 0, 0)), expected(false, "0", "0"));
    EXPECT_EQ(vx::json::write(h3_params_schema(true, 0, 0)), expected(true, "0", "0"));
}

TEST(H3Schema, TheThreeTypesCarryItWithEveryParameterDescribed) {
    auto types = builtin_node_types();
    struct Case {
        size_t number;
        const char* key;
        bool reference;
        uint32_t w, h;
    };
    const Case cases[] = {{29, "h3:video.av.t2v", false, 1280, 736},
                          {30, "h3:video.av.i2v", false, 0, 0},
                          {31, "h3:video.av.ref2v", true, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The numbers count from 1 as in the catalogue, so 29 is types[28]. The key check that
        // follows stops the test if the order has shifted.
        const auto& t = types[c.number - 1];
        ASSERT_EQ(t.key, c.key);
        const auto& props = t.params.at("properties");
        EXPECT_EQ(props.size(), c.reference ? 18u : 16u);
        // The schema as built before the description pass. It is copied, not referenced, because
        // the object returned by h3_params_schema is gone at the end of this statement.
        auto bare = h3_params_schema(c.reference, c.w, c.h).at("properties");
        for (const auto& [name, p] : props.items()) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(p.contains("description"));
            EXPECT_EQ(std::prev(p.end()).key(), "description");
            vx::Json stripped = p;
            // A parameter without an inline text must have received the shared one. aspect, fit
            // and lora have inline texts, so 13 of the 16 parameters take this branch for t2v;
            // ref_image_size has one too, which makes it 14 of 18 for ref2v.
            if (!bare[name].contains("description")) {
                EXPECT_EQ(p["description"].get<std::string>(), shared_param_description(c.key, name).value());
                // Takes out what the pass added so that the rest can be compared with the bare
                // schema. An inline text is left in, so the comparison also shows that the pass
                // did not overwrite it.
                stripped.erase("description");
            }
            EXPECT_EQ(stripped, bare[name]);  // the pass changed nothing else
        }
    }
    // Once described, the listed t2v schema opens with the width default and its text.
    EXPECT_TRUE(vx::json::write(types[28].params)
                    .starts_with(R"({"type":"object","properties":{"width":{"type":"integer","title":"宽（0=自动）","default":1280,"description":")"));
    // The shared H3 texts are the same for all three types.
    EXPECT_EQ(types[28].params["properties"]["crf"]["description"], types[30].params["properties"]["crf"]["description"]);
}

}  // namespace
}  // namespace vx::catalog
