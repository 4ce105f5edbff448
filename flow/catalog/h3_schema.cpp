// The MiniMax H3 parameter schema, built member by member so that the key
// order is the form order. The help texts given here are the ones the shared
// description table does not hold.
#include "vx/catalog/h3_schema.h"

#include <cstdlib>
#include <cstdio>

namespace vx::catalog {

namespace {

// Sets `type`, `title` and `default` in that order; callers attach `enum` or `description`
// afterwards, so those follow. Nothing checks that the default fits the type.
vx::Json prop(const char* type, const char* title, vx::Json default_value) {
    vx::Json p = vx::Json::object();
    p["type"] = type;
    p["title"] = title;
    p["default"] = std::move(default_value);
    return p;
}

}  // namespace

// The result becomes a record's whole `params`. `fill_param_descriptions` runs later and only
// fills descriptions that are missing or blank, so the texts set here win over the shared table.
vx::Json h3_params_schema(bool reference, uint32_t default_width, uint32_t default_height) {
    vx::Json root = vx::Json::object();
    root["type"] = "object";

    vx::Json props = vx::Json::object();
    // A row that leaves out `width` passes 0, which the form shows as automatic.
    props["width"] = prop("integer", "宽（0=自动）", static_cast<uint64_t>(default_width));
    props["height"] = prop("integer", "高（0=自动）", static_cast<uint64_t>(default_height));
    props["aspect"] = prop("string", "画面比例（无首帧时生效）", "");
    // Added to the property already stored; assigning `prop(...)` to the same key after this would
    // drop it.
    props["aspect"]["description"] = "写 16:9 / 9:16 / 1:1 这种；宽高非 0 时无效";
    props["megapixels"] = prop("number", "目标面积（百万像素）", 1.0);
    props["fit"] = prop("string", "首尾帧贴合", "");
    props["fit"]["enum"] = vx::Json::array({"", "stretch", "crop"});
    // Paired with `enum` by position: three values, three labels, so reorder or extend both
    // together. The empty value is also the default above.
    props["fit"]["enumNames"] =
        vx::Json::array({"默认（首帧拉伸 / 尾帧裁剪）", "拉伸（铺满，可能变形）", "裁剪（保比例，切掉边缘）"});
    props["fit"]["description"] =
        "图片比例和输出画布不一致时才起作用：拉伸=把图硬压满画布（人会被拉胖/拉瘦）；裁剪=保持比例、切掉溢出的边。"
        "首帧想完全不变形就选「裁剪」，或把分辨率设为「自动（跟随首帧）」";
    props["seconds"] = prop("number", "时长（秒）", uint64_t{5});  // whole seconds, written without ".0"
    props["steps"] = prop("integer", "步数", uint64_t{4});
    props["seed"] = prop("integer", "种子（负数=随机）", uint64_t{42});
    props["sampler"] = prop("string", "采样器", "res-multistep");
    props["sampler"]["enum"] = vx::Json::array({"res-multistep", "euler"});
    props["shift_video"] = prop("number", "视频 shift", 12.0);
    props["shift_audio"] = prop("number", "音频 shift", 3.0);
    // The help text ties this to the step count: a cleared value means 20 native steps, against
    // the default of 4 above.
    props["lora"] = prop("string", "加速 LoRA", "minimax_h3_fl2v_turbo_4step_v1.0_768p_comfyui_bf16.safetensors");
    props["lora"]["description"] = "相对 models/h3/loras/ 的文件名或绝对路径；清空则按原生 20 步跑（慢 5 倍）";
    props["lora_strength"] = prop("number", "LoRA 强度", 1.0);
    props["crf"] = prop("integer", "画质 CRF（越小越好）", uint64_t{18});
    props["guide_frame"] = prop("integer", "图片锚点帧号", uint64_t{0});
    props["guide_audio_frame"] = prop("integer", "音频锚点帧号", uint64_t{0});
    // `props` is moved from here on, so later additions must go through `root`.
    root["properties"] = std::move(props);

    if (reference) {
        // Bound by reference so that the two extra properties land in `root` itself, after the 16
        // shared ones; a copy would lose them.
        auto& p = root["properties"];
        if (!p.is_object()) {
            std::fputs("h3 参数表是对象\n", stderr);
            std::abort();
        }
        p["ref_image_size"] = prop("string", "参考图缩放", "match");
        p["ref_image_size"]["enum"] = vx::Json::array({"match", "max"});
        p["ref_image_size"]["description"] = "match=缩到生成面积；max=2048 短边，身份保真最好但更慢";
        p["ref_video_mute"] = prop("boolean", "丢弃参考视频的原声", false);
    }
    return root;
}

}  // namespace vx::catalog
