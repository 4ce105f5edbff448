// The built catalogue against the published tables: catalogue order with
// titles and categories of all 66 types, and for several types of every
// category every field of the listed row, schemas compared kind for kind
// (4.0 is not 4). Expected values are typed here, never read from the data.
#include "vx/catalog/builtin_node_types.h"
#include "vx/catalog/param_descriptions.h"
#include "vx/json.h"
#include "vx/record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vx::catalog {
namespace {

using records::NodeType;

// The position of a row is part of the expectation: row i stands for catalogue number i + 1, so
// the first row is number 1 and is compared with types[0].
struct IndexRow {
    const char* key;
    const char* title;
    // Goes together with the tier: "进阶算子" is the category of the advanced types, and the 34 rows
    // that carry it match the count checked in GlobalFacts.
    const char* category;
};

// A type inserted in the middle moves the number of those behind it. The numbers in kRows, the
// fixed indexes such as types[56] in the tests below and the numbers 29 to 31 in the H3 schema
// test then have to move too. A type added at the end keeps the numbers but still changes the
// total and perhaps the counts in GlobalFacts.
const IndexRow kIndex[] = {
    {"prompt:text.optimize", "提示词优化 · 视频", "文本"},
    {"prompt:image.optimize", "提示词优化 · 图像", "文本"},
    {"prompt:storyboard", "分镜 · 首尾帧", "文本"},
    {"prompt:edit.optimize", "编辑指令优化", "文本"},
    {"transcribe:audio.transcribe", "语音转写", "文本"},
    {"transcribe:asr.transcribe", "转写 · 语音识别", "进阶算子"},
    {"transcribe:asr.punctuate", "转写 · 标点恢复", "进阶算子"},
    {"flux:image.local_edit", "局部重绘", "图像"},
    {"cond:cond.text_encode", "文本编码器", "进阶算子"},
    {"latent:latent.empty", "空 Latent", "进阶算子"},
    {"latent:latent.encode", "VAE 编码", "进阶算子"},
    {"latent:latent.sample", "采样器", "进阶算子"},
    {"latent:latent.decode", "VAE 解码", "进阶算子"},
    {"latent:latent.inpaint", "蒙版重绘", "进阶算子"},
    {"latent:kontext.sample", "Kontext 采样", "进阶算子"},
    {"qwen:image.edit", "指令改图（Qwen-Image-Edit）", "进阶算子"},
    {"pulid:pulid.id_encode", "身份编码（PuLID）", "进阶算子"},
    {"pulid:pulid.sample", "锁脸采样（PuLID）", "进阶算子"},
    {"redux:redux.encode", "参考图编码（Redux）", "进阶算子"},
    {"image:image.upscale", "图像放大", "图像"},
    {"image:image.sheet", "拼设定板", "图像"},
    {"image:image.cell", "设定板取格", "图像"},
    {"mask:mask.invert", "蒙版反转", "蒙版"},
    {"mask:mask.dilate", "蒙版膨胀", "蒙版"},
    {"mask:mask.erode", "蒙版腐蚀", "蒙版"},
    {"mask:mask.bbox", "蒙版取 bbox", "蒙版"},
    {"mask:mask.composite", "蒙版合成", "蒙版"},
    {"ltx2:video.t2v", "文生视频", "视频"},
    {"h3:video.av.t2v", "文生视频·带声（MiniMax H3）", "视频"},
    {"h3:video.av.i2v", "图生视频·带声（MiniMax H3）", "视频"},
    {"h3:video.av.ref2v", "参考生视频·带声（MiniMax H3 · ref2va）", "视频"},
    {"ltx2:video.chain", "长视频", "视频"},
    {"ltx2:ltx.denoise", "视频LTX · 采样", "进阶算子"},
    {"ltx2:ltx.decode", "视频LTX · 解码", "进阶算子"},
    {"ltx2:ltx.encode", "视频LTX · 封装", "进阶算子"},
    {"tts:tts.synthesize", "语音合成", "音频"},
    {"cosyvoice3:cv.ref_feat", "语音CV · 参考音色", "进阶算子"},
    {"cosyvoice3:cv.token_gen", "语音CV · 文本转 token", "进阶算子"},
    {"cosyvoice3:cv.vocode", "语音CV · 声码合成", "进阶算子"},
    {"indextts:it.ref_feat", "语音IT · 参考音色", "进阶算子"},
    {"indextts:it.token_gen", "语音IT · 文本转 code", "进阶算子"},
    {"indextts:it.vocode", "语音IT · 声码合成", "进阶算子"},
    {"lipsync:video.lipsync", "口型同步", "口型与表演"},
    {"musetalk:lip.audio_features", "口型 · 音频特征", "进阶算子"},
    {"musetalk:lip.face_align", "口型 · 人脸对齐", "进阶算子"},
    {"musetalk:lip.denoise", "口型 · 口型生成", "进阶算子"},
    {"musetalk:lip.composite", "口型 · 合成", "进阶算子"},
    {"latentsync:ls.audio_features", "口型LS · 音频特征", "进阶算子"},
    {"latentsync:ls.face_align", "口型LS · 人脸对齐", "进阶算子"},
    {"latentsync:ls.denoise", "口型LS · 口型生成", "进阶算子"},
    {"latentsync:ls.restore", "口型LS · 合成", "进阶算子"},
    {"liveportrait:video.face_drive", "面部驱动", "口型与表演"},
    {"liveportrait:lp.prepare", "驱动LP · 源图准备", "进阶算子"},
    {"liveportrait:lp.motion", "驱动LP · 驱动运动", "进阶算子"},
    {"liveportrait:lp.animate", "驱动LP · 动画生成", "进阶算子"},
    {"liveportrait:lp.pasteback", "驱动LP · 贴回合成", "进阶算子"},
    {"core:image", "加载图像", "输入"},
    {"core:video", "加载视频", "输入"},
    {"core:audio", "加载音频", "输入"},
    {"train:dataset.frames", "数据集 · 视频抽帧", "训练"},
    {"train:dataset.voice", "数据集 · 语音切分", "训练"},
    {"train:voice.train", "音色训练 · CosyVoice3", "训练"},
    {"train:indextts.train", "音色训练 · IndexTTS", "训练"},
    {"train:lora.train", "角色 LoRA 训练（FLUX）", "训练"},
    {"voice:library.save", "音色入库", "训练"},
    {"core:preview", "预览图像", "输出"},
};

// Brings typed JSON into the form the writer produces, so that it can be compared as text with a
// written schema. Line breaks and spacing of the literals vanish, and a number such as 0.00005 is
// spelled alike on both sides whatever notation the writer picks. Member order and the difference
// between 4.0 and 4 survive, and those are what the comparison is after.
std::string canon(std::string_view json_text) {
    auto v = vx::json::parse(json_text);
    // Reports a typing mistake in the expected table together with its text. It has to be an
    // EXPECT because an ASSERT does not compile in a function that returns a value; the empty
    // string returned afterwards makes the comparison fail too.
    EXPECT_TRUE(v.has_value()) << json_text;
    return v ? vx::json::write(*v) : std::string();
}

// Ports in the short form "name|label|type|required(0/1)", separated by ";".
std::string ports_text(const std::vector<records::Port>& ports) {
    // Stays empty for a type without ports, which is why kRows has "" as the inputs of core:image.
    std::string out;
    for (const auto& p : ports) {
        // The separator goes in front of the second and later ports. Testing out for emptiness is
        // enough, because one port already adds its three bars.
        if (!out.empty()) out += ";";
        // The type is taken from its JSON form, so the spelling is the one of the listing. An
        // optional text port named prompt gives "prompt|编辑指令|text|0". Nothing is escaped, so names
        // and labels must not contain "|" or ";".
        out += p.name + "|" + p.label + "|" + std::string(vx::to_json_value(p.type).get<std::string>()) +
               "|" + (p.required ? "1" : "0");
    }
    return out;
}

// The properties with the shared texts of the final pass taken out again, so
// what is left is the builder's own schema (inline descriptions included).
vx::Json builder_properties(const NodeType& t) {
    // A copy, because the loop erases members and the caller's type has to stay as built.
    vx::Json props = t.params.at("properties");
    for (auto& [name, p] : props.items()) {
        auto shared = shared_param_description(t.key, name);
        auto d = p.find("description");
        // The text is erased when it equals the shared one, and left in otherwise. So steps of
        // latent:latent.sample is expected without a description, while ref_position of
        // ltx2:video.t2v keeps the inline text typed in kRows. The type check comes before get,
        // which throws for a value that is not a string. Erasing changes the inner object p and
        // not props, so the loop over props is not disturbed; d is invalid afterwards and is not
        // used again.
        if (shared && d != p.end() && d->is_string() && d->get<std::string>() == *shared) p.erase("description");
    }
    return props;
}

// One expected row of the listing. The rows fill it by position, so the order of the members here
// and in kRows must agree. The text members hold either plain text, JSON that goes through canon,
// or the short port form of ports_text.
struct RowCase {
    size_t number;  // catalogue number, 1-based
    // Checked against the type found under the number before the other fields, so a wrong number
    // shows up as one clear mismatch and not as many.
    const char* key;
    // Typed out although it follows from the category, so that the listed spelling "basic" or
    // "advanced" is checked as well.
    const char* tier;
    const char* device;
    // A JSON array in which the order counts, since the written texts are compared. In these rows
    // a cpu type lists cpu alone, and a gpu type lists cpu before gpu.
    const char* devices;
    const char* mode;
    // The first of three neighbouring flags. Swapping two of them in a row still compiles, so keep
    // to the order cacheable, is_output, expandable; the listing itself puts "requires" between
    // the last two.
    bool cacheable;
    // True for a single row here, core:preview, which is the end of a graph and still has an
    // optional output port.
    bool is_output;
    // True here for tts:tts.synthesize and lipsync:video.lipsync, the two rows whose model
    // parameter chooses between different workers. Both have an empty "requires" list.
    bool expandable;
    // Order counts here too: latent:kontext.sample lists the VAE before the tokenizers, while
    // flux:image.local_edit lists them the other way round.
    const char* requires_json;
    // In the form of ports_text, in port order. An empty string means that the type has no inputs.
    const char* inputs;
    const char* outputs;
    const char* description;   // nullptr: not checked here
    // Holds the members of "properties" alone; the object around them is checked separately. Texts
    // that come from the shared table are left out here, and inline descriptions are written in.
    const char* properties;    // nullptr: checked by its own test
};

// Rows are grouped by subject and not by number, so 57 stands before 28; the number in the row
// finds the type, and the order of the rows has no effect. A number must be typed in the kind the
// listing uses: guidance of latent:latent.sample is 4.0 and its steps are 40, and writing 4 for
// the first would fail. The H3 rows leave the schema to h3_schema_test.cpp, which checks it member
// for member.
const RowCase kRows[] = {
    // text
    {1, "prompt:text.optimize", "basic", "cpu", R"(["cpu"])", "session", true, false, false, R"(["prompt-llm"])",
     "text|正向提示词（中文）|text|1", "text|英文正向|text|1;negative|英文反向|text|1", nullptr,
     R"({"mode":{"type":"string","title":"用途","enum":["t2v","i2v","av","av_i2v"],"enumNames":["文生视频","首帧驱动（只写运动）","带声视频（H3）","带声 + 首帧驱动"],"default":"t2v"},
        "negative":{"type":"string","title":"反向提示词（中文，可留空）","default":""},"seed":{"type":"integer","title":"随机种子","default":42}})"},
    {3, "prompt:storyboard", "basic", "cpu", R"(["cpu"])", "session", true, false, false, R"(["prompt-llm"])",
     "text|一句话剧情（中文）|text|1",
     "first|开场提示词|text|1;last|收尾提示词|text|1;first_edit|开场编辑指令（Kontext）|text|1;motion|视频提示词（人设 + 动作）|text|1;negative|英文反向|text|1;text|分镜全文|text|0",
     "一句话剧情 → 收尾锁脸定帧 / 开场姿态编辑指令 / 视频提示词（首尾同人同衣同景，取景不变），不需要自己写脚本",
     R"({"text":{"type":"string","title":"一句话剧情（中文）","default":"一位穿米色风衣的女性在雨后的老街口停下脚步，回头看向镜头"},"seed":{"type":"integer","title":"随机种子","default":42}})"},
    {5, "transcribe:audio.transcribe", "basic", "cpu", R"(["cpu"])", "oneshot", true, false, false,
     R"(["transcribe-paraformer","transcribe-punct"])", "audio|音频|audio|1", "text|文本|text|1;json|分段|json|0",
     "音频转文字，带标点与分段", R"({"language":{"type":"string","title":"语言","default":"zh"}})"},
    {6, "transcribe:asr.transcribe", "advanced", "cpu", R"(["cpu"])", "oneshot", true, false, false,
     R"(["transcribe-paraformer"])", "audio|音频|audio|1", "text|原始文本|text|1;transcript|转写 JSON|json|1",
     "音频 → 原始文本 + 字幕分段（JSON 产物，未补标点）", "{}"},
    {7, "transcribe:asr.punctuate", "advanced", "cpu", R"(["cpu"])", "oneshot", true, false, false,
     R"(["transcribe-punct"])", "transcript|转写 JSON|json|1", "text|文本|text|1;transcript|标点 JSON|json|1", nullptr, "{}"},
    // latent and conditioning
    {8, "flux:image.local_edit", "basic", "gpu", R"(["cpu","gpu"])", "session", false, false, false,
     R"(["flux-dev-gguf","flux-text-encoders","flux-tokenizers","flux-vae"])", "image|原图|image|1;prompt|编辑指令|text|0", "image|图像|image|1",
     "原图 + 蒙版 + 一句话 → 改好的整图：只改你涂白的那块，其他地方原样保留",
     R"({"prompt":{"type":"string","title":"编辑指令"},"mask":{"type":"string","title":"蒙版","media":"image"},
        "padding":{"type":"integer","title":"外扩像素","default":64},"feather":{"type":"integer","title":"边缘羽化（像素）","default":6},
        "steps":{"type":"integer","title":"步数","default":28},"denoise":{"type":"number","title":"重绘幅度","default":0.6},
        "seed":{"type":"integer","title":"种子","default":42}})"},
    {9, "cond:cond.text_encode", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false,
     R"(["flux-text-encoders","flux-tokenizers"])", "prompt|提示词|text|1;negative|反向提示词|text|0",
     "conditioning|条件|conditioning|1", "把提示词编成条件（FLUX：T5 + CLIP；SD1.5：CLIP）；反向提示词可选",
     R"({"model":{"type":"string","title":"模型","enum":["flux","sd15"],"enumNames":["FLUX","SD1.5"],"default":"flux"},
        "prompt":{"type":"string","title":"提示词（未接线时使用）"},"negative":{"type":"string","title":"反向提示词（未接线时使用）"}})"},
    {10, "latent:latent.empty", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, "[]", "",
     "latent|潜空间|latent|1", "生成纯噪声 latent —— 文生图的起点",
     R"({"model":{"type":"string","title":"模型","enum":["flux","sd15"],"enumNames":["FLUX","SD1.5"],"default":"flux"},
        "width":{"type":"integer","title":"宽","default":1024},"height":{"type":"integer","title":"高","default":1024},
        "seed":{"type":"integer","title":"种子","default":42}})"},
    {12, "latent:latent.sample", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false,
     R"(["flux-dev-gguf"])", "conditioning|条件|conditioning|1;latent|潜空间|latent|1", "latent|潜空间|latent|1", nullptr,
     R"({"model":{"type":"string","title":"模型","enum":["flux","sd15"],"enumNames":["FLUX","SD1.5"],"default":"flux"},
        "steps":{"type":"integer","title":"步数","default":40},"guidance":{"type":"number","title":"引导强度","default":4.0},
        "denoise":{"type":"number","title":"重绘幅度","default":1.0},"seed":{"type":"integer","title":"种子","default":42}})"},
    {14, "latent:latent.inpaint", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false,
     R"(["flux-dev-gguf","flux-vae"])", "conditioning|条件|conditioning|1;image|原图|image|1", "latent|潜空间|latent|1", nullptr,
     R"({"mask":{"type":"string","title":"蒙版","media":"image"},"steps":{"type":"integer","title":"步数","default":28},
        "guidance":{"type":"number","title":"引导强度","default":4.0},"denoise":{"type":"number","title":"重绘幅度","default":1.0},
        "seed":{"type":"integer","title":"种子","default":42}})"},
    // editing, identity and reference
    {15, "latent:kontext.sample", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false,
     R"(["flux-kontext-gguf","flux-text-encoders","flux-vae","flux-tokenizers"])",
     "conditioning|条件|conditioning|1;ref_image|参考原图|image|1", "latent|潜空间|latent|1",
     "参考原图 + 条件 → 隐空间；吃原图、内部按 768² 钳+VAE 编码（与折叠版同一口径）",
     R"({"steps":{"type":"integer","title":"步数","default":28},"guidance":{"type":"number","title":"引导强度","default":2.5},
        "true_cfg":{"type":"number","title":"真 CFG","default":1.0},"seed":{"type":"integer","title":"种子","default":42}})"},
    {16, "qwen:image.edit", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["qwen-image-edit"])",
     "prompt|编辑指令|text|1;image|参考图（Picture 1）|image|1;image2|第二参考图（Picture 2）|image|0", "image|图像|image|1", nullptr,
     R"({"width":{"type":"integer","title":"宽","default":720},"height":{"type":"integer","title":"高","default":1280},
        "lora":{"type":"string","title":"加速 LoRA（留空=关）","default":"Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors"},
        "lora_scale":{"type":"number","title":"LoRA 强度","default":1.0},"steps":{"type":"integer","title":"步数","default":4},
        "guidance":{"type":"number","title":"引导强度","default":1.0},"negative":{"type":"string","title":"反向提示词"},
        "seed":{"type":"integer","title":"种子","default":42}})"},
    {17, "pulid:pulid.id_encode", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["pulid-flux"])",
     "face|参考脸|image|1", "id_emb|身份向量|conditioning|1", "参考脸 → 身份向量；提取一次可配不同 seed 反复采样", "{}"},
    {18, "pulid:pulid.sample", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false,
     R"(["flux-dev-gguf","pulid-flux"])",
     "conditioning|条件|conditioning|1;latent|潜空间|latent|1;id_emb|身份向量|conditioning|1;redux_emb|参考条件|conditioning|0",
     "latent|潜空间|latent|1", nullptr,
     R"({"steps":{"type":"integer","title":"步数","default":40},"guidance":{"type":"number","title":"引导强度","default":4.0},
        "id_weight":{"type":"number","title":"锁脸强度","default":0.8},"seed":{"type":"integer","title":"种子","default":42}})"},
    {19, "redux:redux.encode", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["flux-redux"])",
     "image|参考图|image|1", "redux_emb|参考条件|conditioning|1", nullptr,
     R"({"downsample":{"type":"integer","title":"下采样（1=锁最死）","default":3},"weight":{"type":"number","title":"参考强度","default":0.8}})"},
    // image utility, mask, input and output
    {20, "image:image.upscale", "basic", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["realesrgan-x4"])",
     "image|图像|image|1", "image|图像|image|1", "4× 超分出图再按「放大倍数」收尾，纯放大、不改内容",
     R"({"scale":{"type":"number","title":"放大倍数","default":2.0},"tile":{"type":"integer","title":"分块尺寸（0=自动）","default":256}})"},
    {21, "image:image.sheet", "basic", "gpu", R"(["cpu","gpu"])", "session", true, false, false, "[]",
     "b1|正面全身|image|0;b2|45° 全身|image|0;b3|背面全身|image|0;b4|侧面全身|image|0;f1|正面特写|image|0;f2|45° 特写|image|0",
     "image|设定板|image|1", nullptr,
     R"({"width":{"type":"integer","title":"宽","default":1536},"height":{"type":"integer","title":"高","default":896},
        "gap":{"type":"integer","title":"格间距","default":16},"background":{"type":"string","title":"底色","default":"#000000"}})"},
    {24, "mask:mask.dilate", "basic", "gpu", R"(["cpu","gpu"])", "session", true, false, false, "[]",
     "mask|蒙版|image|1", "mask|膨胀后|image|1", nullptr,
     R"({"radius":{"type":"integer","title":"膨胀半径（像素）","default":4,"minimum":1,"maximum":64}})"},
    {26, "mask:mask.bbox", "basic", "gpu", R"(["cpu","gpu"])", "session", true, false, false, "[]",
     "mask|蒙版|image|1", "bbox|bbox JSON|text|1;mask|带框蒙版|image|0", nullptr,
     R"({"threshold":{"type":"integer","title":"前景判定阈值（0-255）","default":128,"minimum":0,"maximum":255},
        "pad":{"type":"integer","title":"bbox 外扩像素","default":4,"minimum":0,"maximum":128}})"},
    {27, "mask:mask.composite", "basic", "gpu", R"(["cpu","gpu"])", "session", true, false, false, "[]",
     "image|原图|image|1;mask|蒙版|image|1", "image|带 alpha 的图|image|1", nullptr, "{}"},
    {57, "core:image", "basic", "cpu", R"(["cpu"])", "oneshot", true, false, false, "[]", "", "image|图片|image|1",
     "把本地图片文件读成图像产物（ComfyUI 的 Load Image）", R"({"path":{"type":"string","title":"图片文件","media":"image"}})"},
    {59, "core:audio", "basic", "cpu", R"(["cpu"])", "oneshot", true, false, false, "[]", "", "audio|音频|audio|1", nullptr,
     R"({"path":{"type":"string","title":"音频文件","media":"audio"}})"},
    {66, "core:preview", "basic", "cpu", R"(["cpu"])", "oneshot", true, true, false, "[]", "value|产物|any|1",
     "out|产物|any|0", "把上游产物显示在画布上（终点节点）", "{}"},
    // video
    {28, "ltx2:video.t2v", "basic", "gpu", R"(["cpu","gpu"])", "session", false, false, false, R"(["ltx2-25"])",
     "prompt|提示词|text|1;negative|反向提示词|text|0;image|首帧|image|0;last_frame|尾帧|image|0;ref_frame|中间帧锚点|image|0;audio|驱动音频|audio|0",
     "video|视频|video|1", nullptr,
     R"({"width":{"type":"integer","title":"宽","default":768},"height":{"type":"integer","title":"高","default":1152},
        "frames":{"type":"integer","title":"帧数","default":121},"steps":{"type":"integer","title":"步数","default":8},
        "guidance":{"type":"number","title":"引导强度","default":1.0},"strength":{"type":"number","title":"首帧锚定强度","default":0.6},
        "ref_position":{"type":"number","title":"锚点位置","default":0.5,"minimum":0.05,"maximum":0.95,"description":"锚点图整张插在时间轴的这个位置（0.5 = 正中间），只做帧锚定，不是人脸参考"},
        "loras":{"type":"string","title":"LoRA（逗号分隔）"}})"},
    {30, "h3:video.av.i2v", "basic", "gpu", R"(["cpu","gpu"])", "session", false, false, false, R"(["h3"])",
     "prompt|提示词|text|1;image|首帧|image|1;last_frame|尾帧|image|0;guide_image|图片锚点（钉在第 N 帧）|image|0;guide_audio|音频锚点（配音 / 音效）|audio|0",
     "video|视频（含立体声）|video|1", nullptr, nullptr},
    {31, "h3:video.av.ref2v", "basic", "gpu", R"(["cpu","gpu"])", "session", false, false, false, R"(["h3","h3-ref2va"])",
     "prompt|提示词|text|1;ref_image|参考图 1（Picture 1）|image|1;ref_image2|参考图 2（Picture 2）|image|0;"
     "ref_image3|参考图 3（Picture 3）|image|0;ref_image4|参考图 4（Picture 4）|image|0;ref_image5|参考图 5（Picture 5）|image|0;"
     "ref_image6|参考图 6（Picture 6）|image|0;ref_image7|参考图 7（Picture 7）|image|0;ref_image8|参考图 8（Picture 8）|image|0;"
     "ref_image9|参考图 9（Picture 9）|image|0;ref_video|参考视频 1（Video 1）|video|0;ref_video2|参考视频 2（Video 2）|video|0;"
     "ref_video3|参考视频 3（Video 3）|video|0;ref_audio|参考音频 1（Audio 1）|audio|0;ref_audio2|参考音频 2（Audio 2）|audio|0;"
     "ref_audio3|参考音频 3（Audio 3）|audio|0;guide_image|图片锚点（钉在第 N 帧）|image|0;guide_audio|音频锚点（配音 / 音效）|audio|0",
     "video|视频（含立体声）|video|1", nullptr, nullptr},
    {33, "ltx2:ltx.denoise", "advanced", "gpu", R"(["cpu","gpu"])", "session", false, false, false, R"(["ltx2-25"])",
     "prompt|提示词|text|1;negative|反向提示词|text|0;image|首帧|image|0;last_frame|尾帧|image|0;ref_frame|参考图·锁角色|image|0;audio|驱动音频|audio|0",
     "latents|latent 目录|json|1", "文本/图像/音频条件 → 最终 latent 目录（含空间与时序上采样）",
     R"({"width":{"type":"integer","title":"宽","default":768},"height":{"type":"integer","title":"高","default":1152},
        "frames":{"type":"integer","title":"帧数","default":121},"steps":{"type":"integer","title":"步数","default":8},
        "guidance":{"type":"number","title":"引导强度","default":1.0},"strength":{"type":"number","title":"首帧锚定强度","default":0.6},
        "ref_position":{"type":"number","title":"参考图位置","default":0.5,"minimum":0.05,"maximum":0.95,"description":"参考图在时间轴上的落点（0.5 = 正中间）"},
        "loras":{"type":"string","title":"LoRA（逗号分隔）"},"seed":{"type":"integer","title":"种子（-1 随机）","default":-1}})"},
    {34, "ltx2:ltx.decode", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["ltx2-25"])",
     "latents|latent 目录|json|1", "frames|帧目录|json|1;audio|音频|audio|0", nullptr, "{}"},
    {35, "ltx2:ltx.encode", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, "[]",
     "frames|帧目录|json|1;audio|音频|audio|0", "video|视频|video|1", "帧目录 + 可选音频 → 成品 MP4（ffmpeg 封装，不占显存）",
     R"({"fps":{"type":"integer","title":"帧率","default":24}})"},
    // speech
    {36, "tts:tts.synthesize", "basic", "gpu", R"(["cpu","gpu"])", "session", true, false, true, "[]",
     "text|文本|text|1;ref_audio|参考音色|audio|0;ref_text|参考文本|text|0", "audio|音频|audio|1",
     "文字转语音 + 音色克隆；模型可选（CosyVoice3 / IndexTTS），也可直接选训练音色",
     R"({"model":{"type":"string","title":"模型","enum":["cosyvoice3","indextts"],"enumNames":["CosyVoice3","IndexTTS"],"default":"cosyvoice3"},
        "voice":{"type":"string","title":"训练音色（选了就不用参考音频）"},"prompt_text":{"type":"string","title":"参考文本（须与音频一致）"},
        "lang":{"type":"string","title":"语言（IndexTTS）","default":"zh"}})"},
    {37, "cosyvoice3:cv.ref_feat", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["cosyvoice3"])",
     "audio|参考音频|audio|1", "ref|音色目录|json|1", "参考音频 → 音色 token + 说话人特征（目录产物）", "{}"},
    {40, "indextts:it.ref_feat", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["indextts25"])",
     "audio|参考音频|audio|1;emo_audio|情绪音频|audio|0", "ref|音色目录|json|1", nullptr,
     R"({"emo_alpha":{"type":"number","title":"情绪强度","default":1.0}})"},
    {41, "indextts:it.token_gen", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["indextts25"])",
     "text|文本|text|1;ref|音色目录|json|1", "codes|code 目录|json|1", "文本 + 音色目录 → GPT 自回归 mel code（目录产物）",
     R"({"lang":{"type":"string","title":"语言","default":"zh"},
        "max_text_tokens_per_segment":{"type":"integer","title":"每段最大文本 token","default":120},
        "max_mel_tokens":{"type":"integer","title":"最大梅尔 token","default":1500},
        "temperature":{"type":"number","title":"温度","default":0.8},"top_p":{"type":"number","title":"top_p","default":0.8},
        "top_k":{"type":"integer","title":"top_k","default":30},"repetition_penalty":{"type":"number","title":"重复惩罚","default":10.0},
        "seed":{"type":"integer","title":"随机种子（-1 随机）","default":-1}})"},
    {42, "indextts:it.vocode", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["indextts25"])",
     "codes|code 目录|json|1;ref|音色目录|json|1", "audio|音频|audio|1", "mel code + 音色目录 → WAV（CFM + BigVGAN）",
     R"({"duration_factor":{"type":"number","title":"时长系数","default":1.0,"description":"语速/时长系数：底层按「参考音素时长 × 1.72 × 系数」定目标长度，大于 1 会把同一句话拉长（更慢），小于 1 收紧"}})"},
    // lip-sync and portrait
    {43, "lipsync:video.lipsync", "basic", "gpu", R"(["cpu","gpu"])", "oneshot", true, false, true, "[]",
     "video|视频|video|1;audio|音频|audio|1", "video|视频|video|1", "给现成视频换口型；模型可选（MuseTalk 快 / LatentSync 准）",
     R"({"model":{"type":"string","title":"模型","enum":["musetalk","latentsync"],"enumNames":["MuseTalk（快）","LatentSync（准）"],"default":"musetalk"},
        "fps":{"type":"integer","title":"帧率","default":25}})"},
    {45, "musetalk:lip.face_align", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["musetalk"])",
     "video|视频|video|1", "meta|对齐目录|json|1", "视频 → 逐帧人脸框 + 对齐 latent（目录产物）",
     R"({"fps":{"type":"integer","title":"帧率","default":25},"extra_margin":{"type":"integer","title":"下巴外扩（像素）","default":10},
        "bbox_smooth":{"type":"number","title":"人脸框平滑","default":0.8}})"},
    {47, "musetalk:lip.composite", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["musetalk"])",
     "video|原视频|video|1;audio|音频|audio|1;meta|对齐目录|json|1;faces|人脸帧目录|json|1", "video|视频|video|1", nullptr,
     R"({"fps":{"type":"integer","title":"帧率","default":25},"expand":{"type":"number","title":"贴回外扩","default":1.5},
        "parsing_mode":{"type":"string","title":"贴回模式","enum":["jaw","raw"],"enumNames":["下巴优先","原始"],"default":"jaw"}})"},
    {50, "latentsync:ls.denoise", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["latentsync"])",
     "features|特征目录|json|1;meta|对齐目录|json|1", "faces|人脸帧目录|json|1", "音频特征 + 对齐目录 → 逐帧 512² 重绘人脸（目录产物）",
     R"({"steps":{"type":"integer","title":"采样步数","default":20},"guidance":{"type":"number","title":"引导强度","default":1.5},
        "overlap":{"type":"integer","title":"窗口重叠帧","default":4},"deepcache":{"type":"boolean","title":"DeepCache","default":true}})"},
    {52, "liveportrait:video.face_drive", "basic", "gpu", R"(["cpu","gpu"])", "oneshot", true, false, false,
     R"(["liveportrait"])", "image|源图|image|1;driving_video|驱动视频|video|0", "video|视频|video|1",
     "用驱动视频的表情/动作驱动源图人脸", "{}"},
    {54, "liveportrait:lp.motion", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["liveportrait"])",
     "video|驱动视频|video|1", "driving|驱动目录|json|1", "驱动视频 → 逐帧运动信息（目录产物）",
     R"({"fps":{"type":"integer","title":"抽帧帧率（0 = 全部）","default":0},"max_frames":{"type":"integer","title":"最多帧数（0 = 不限）","default":0}})"},
    {56, "liveportrait:lp.pasteback", "advanced", "gpu", R"(["cpu","gpu"])", "session", true, false, false, R"(["liveportrait"])",
     "source|源目录|json|1;frames|动画帧目录|json|1", "video|视频|video|1", nullptr, "{}"},
    // training
    {60, "train:dataset.frames", "basic", "cpu", R"(["cpu"])", "oneshot", false, false, false, "[]",
     "video|视频|video|1", "dataset|数据集目录|text|1", "视频按帧率抽成图片 + 同名 caption，作为角色 LoRA 训练集",
     R"({"fps":{"type":"number","title":"每秒抽帧","default":1.0},"size":{"type":"integer","title":"长边尺寸（256~768）","default":512},
        "caption":{"type":"string","title":"Caption 模板（留空用默认）"},"out_dir":{"type":"string","title":"输出目录（留空自动）"}})"},
    {61, "train:dataset.voice", "basic", "cpu", R"(["cpu"])", "oneshot", false, false, false, R"(["transcribe-paraformer","transcribe-punct"])",
     "audio|音频|audio|1", "dataset|数据集目录|text|1", nullptr,
     R"({"name":{"type":"string","title":"数据集名（留空自动）"},"min_seg_sec":{"type":"number","title":"最短分段（秒）","default":1.0},
        "out_dir":{"type":"string","title":"输出目录（留空自动）"}})"},
    {62, "train:voice.train", "basic", "gpu", R"(["cpu","gpu"])", "oneshot", false, false, false, R"(["cosyvoice3"])",
     "dataset|数据集目录|text|1", "voice|音色名|text|1;dir|音色目录|text|0",
     "flow decoder 全量微调；训练出的音色可直接在「语音合成」里选，无需参考音频",
     R"({"name":{"type":"string","title":"音色名称（重名会拒绝）"},"steps":{"type":"integer","title":"训练步数","default":30},
        "lr":{"type":"number","title":"学习率","default":0.0001},"seed":{"type":"integer","title":"种子","default":42},
        "cond":{"type":"integer","title":"cond 前缀","default":1,"enum":[1,0],"enumNames":["使用官方 cond（推荐）","无 cond"]}})"},
    {63, "train:indextts.train", "basic", "gpu", R"(["cpu","gpu"])", "oneshot", false, false, false, R"(["indextts25"])",
     "dataset|数据集目录|text|1", "voice|音色名|text|1;dir|音色目录|text|0", nullptr,
     R"({"name":{"type":"string","title":"音色名称（重名会拒绝）"},"epochs":{"type":"integer","title":"轮数","default":15},
        "lr":{"type":"number","title":"学习率","default":0.00005},"lora_r":{"type":"integer","title":"LoRA rank","default":16},
        "lora_alpha":{"type":"number","title":"LoRA alpha","default":32.0},"text_weight":{"type":"number","title":"文本损失权重","default":0.1},
        "val_ratio":{"type":"number","title":"验证集比例","default":0.1},"seed":{"type":"integer","title":"种子","default":42}})"},
    {64, "train:lora.train", "basic", "gpu", R"(["cpu","gpu"])", "oneshot", false, false, false,
     R"(["flux-dev-gguf","flux-text-encoders","flux-tokenizers","flux-vae"])", "dataset|数据集目录|text|1", "lora|LoRA 权重|text|1",
     "图片 + caption 数据集 → LoRA 权重；训练耗时长，产物落在 character/lora",
     R"({"out_path":{"type":"string","title":"输出权重路径（留空 = character/lora/role.safetensors）"},
        "steps":{"type":"integer","title":"训练步数","default":200},"lr":{"type":"number","title":"学习率","default":0.0001},
        "size":{"type":"integer","title":"训练边长（256~1024）","default":512},"seed":{"type":"integer","title":"种子","default":42}})"},
    {65, "voice:library.save", "basic", "cpu", R"(["cpu"])", "oneshot", false, false, false, "[]",
     "audio|参考音频|audio|1", "audio|参考音频|audio|1;text|参考文本|text|0;voice|音色名|text|0",
     "把参考音频 + 参考文本存成命名音色（音色库），可设为默认音色",
     R"({"name":{"type":"string","title":"音色名称"},"text":{"type":"string","title":"参考文本（须与音频一致）"},
        "set_default":{"type":"boolean","title":"设为默认音色","default":false}})"},
};

TEST(BuiltinCatalogue, OrderTitlesAndCategoriesFollowTheIndex) {
    auto types = builtin_node_types();
    // Both lists are indexed with the same i below, so a difference in length has to end the test
    // before the loop.
    ASSERT_EQ(types.size(), std::size(kIndex));
    // The total is typed on its own, so a type dropped from the catalogue and from kIndex together
    // is still noticed.
    ASSERT_EQ(types.size(), 66u);
    for (size_t i = 0; i < types.size(); ++i) {
        // Prints the catalogue number, which counts from 1, next to a failure.
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(types[i].key, kIndex[i].key);
        EXPECT_EQ(types[i].title, kIndex[i].title);
        EXPECT_EQ(types[i].category, kIndex[i].category);
    }
}

// Finds each type by its number, confirms the key and then compares the fields. Enumerations and
// lists are read from the JSON form, so their listed names and spellings are checked; flags, ports
// and descriptions are read from the record itself.
TEST(BuiltinCatalogue, RowsMatchTheTablesFieldByField) {
    auto types = builtin_node_types();
    for (const auto& c : kRows) {
        SCOPED_TRACE(c.key);
        // Keeps the index below in range if the catalogue becomes shorter than a row's number.
        ASSERT_LE(c.number, types.size());
        const NodeType& t = types[c.number - 1];
        // Ends the test at once on a shifted catalogue, because the remaining fields would be
        // compared with those of another type.
        ASSERT_EQ(t.key, c.key);
        // In the JSON form the model list goes by the name "requires", while the record calls it
        // requires_models.
        vx::Json row = vx::to_json_value(t);
        EXPECT_EQ(row["tier"], c.tier);
        EXPECT_EQ(row["device"], c.device);
        EXPECT_EQ(vx::json::write(row["devices"]), canon(c.devices));
        EXPECT_EQ(row["mode"], c.mode);
        EXPECT_EQ(t.cacheable, c.cacheable);
        EXPECT_EQ(t.is_output, c.is_output);
        EXPECT_EQ(t.expandable, c.expandable);
        EXPECT_EQ(vx::json::write(row["requires"]), canon(c.requires_json));
        EXPECT_EQ(ports_text(t.inputs), c.inputs);
        EXPECT_EQ(ports_text(t.outputs), c.outputs);
        if (c.description) {
            EXPECT_EQ(t.description, c.description);
        }
        // Holds for a row with nullptr as well: its text is not compared, but it must exist. The
        // constructor's default is empty, so this catches a type whose description was not set.
        EXPECT_FALSE(t.description.empty());
        if (c.properties) {
            // Joins the member names in their order, with a comma behind each one, so a missing,
            // additional or swapped member shows in a single comparison.
            std::string root_keys;
            for (const auto& [k, _] : t.params.items()) root_keys += k + ",";
            EXPECT_EQ(root_keys, "type,properties,");
            EXPECT_EQ(t.params["type"], "object");
            // Both sides pass through the same writer, so the comparison covers the order of
            // parameters, the order of members within a parameter, and integer against floating
            // point.
            EXPECT_EQ(vx::json::write(builder_properties(t)), canon(c.properties));
        }
    }
}

TEST(BuiltinCatalogue, TextOptimizerDescriptionIsKeptWhole) {
    auto types = builtin_node_types();
    // Refers into types, so the list has to outlive it; taking the reference from the call
    // directly would leave it dangling.
    const std::string& d = types[0].description;
    // The size counts bytes, not characters: a Chinese character takes three bytes in UTF-8.
    // Together with the start and the end below it shows that nothing was cut from the middle,
    // without typing the whole text.
    EXPECT_EQ(d.size(), 482u);
    EXPECT_TRUE(d.starts_with("中文提示词按各家官方格式输出：LTX 走六要素多句段落"));
    EXPECT_TRUE(d.ends_with("跑完卡上按分类摊开，可逐条改"));
    // Written unescaped in the listing.
    EXPECT_NE(vx::to_json_text(types[0]).find("台词带 <d>[语言]</d>）"), std::string::npos);
}

// Rules that hold across the catalogue, including the types that kRows does not list. The loop
// checks each type on its own and gathers totals, which are compared after it.
TEST(BuiltinCatalogue, GlobalFacts) {
    auto types = builtin_node_types();
    ASSERT_EQ(types.size(), 66u);
    std::set<std::string> keys, workers;
    // The port types that may appear in the listing, by their listed spelling. A new port type
    // needs an entry here.
    const std::set<std::string> port_kinds = {"text", "image", "video", "audio", "json",
                                              "model", "latent", "conditioning", "any"};
    size_t advanced = 0, with_models = 0, with_params = 0;
    for (const auto& t : types) {
        SCOPED_TRACE(t.key);
        // insert reports false in second when the key is already there, which is how a duplicate
        // is found.
        EXPECT_TRUE(keys.insert(t.key).second) << "duplicate key";
        // The constructor takes key, worker and capability as separate texts and does not compare
        // them, so a mismatch between them is caught here.
        EXPECT_EQ(t.key, t.worker + ":" + t.capability);
        workers.insert(t.worker);
        // Checks both directions: an advanced type must have this category, and a type with this
        // category must be advanced. A tier changed by hand after construction would fail.
        EXPECT_EQ(t.tier == records::NodeTier::advanced, t.category == "进阶算子");
        // The comparison counts as 1 or 0 in the sum.
        advanced += t.tier == records::NodeTier::advanced;
        with_models += !t.requires_models.empty();
        EXPECT_FALSE(t.devices.empty());
        // The preferred device has to be one of the devices the type offers.
        EXPECT_NE(std::find(t.devices.begin(), t.devices.end(), t.device), t.devices.end());

        // Converted afresh for each type, since the order of the members is checked on the JSON
        // form and cannot be seen on the record.
        vx::Json row = vx::to_json_value(t);
        std::string row_keys;
        for (const auto& [k, _] : row.items()) row_keys += k + ",";
        EXPECT_EQ(row_keys,
                  "key,worker,capability,title,category,tier,description,device,devices,mode,inputs,"
                  "outputs,params,cacheable,is_output,requires,expandable,");
        for (const char* side : {"inputs", "outputs"}) {
            // A new set for each side, so names must be unique among the inputs and among the
            // outputs, while one name may appear on both. image:image.upscale uses "image" for its
            // input and its output.
            std::set<std::string> names;
            for (const auto& p : row[side]) {
                EXPECT_TRUE(port_kinds.contains(p["type"].get<std::string>()));
                EXPECT_TRUE(names.insert(p["name"].get<std::string>()).second) << side;
            }
        }
        // Schema conventions: "type" first, "title" second, "description" last.
        const auto& props = t.params.at("properties");
        // Counts types with at least one parameter. An empty "properties" object is allowed and
        // adds 0.
        with_params += !props.empty();
        for (const auto& [name, p] : props.items()) {
            SCOPED_TRACE(name);
            auto it = p.begin();
            // Two members are needed before the second one is read below; a parameter with a type
            // but no title ends the test here.
            ASSERT_GE(p.size(), 2u);
            EXPECT_EQ(it.key(), "type");
            // Steps to the second member and reads its name. The order is the one in which the
            // members were written, which is also the order in the listing.
            EXPECT_EQ((++it).key(), "title");
            const std::string type = p["type"];
            EXPECT_TRUE(type == "string" || type == "integer" || type == "number" || type == "boolean");
            if (p.contains("description")) {
                // A text that the description pass appends lands at the end, and an inline text
                // has to stand there too, so both kinds look alike in the listing.
                EXPECT_EQ(std::prev(p.end()).key(), "description");
            }
            // A parameter without a default is skipped. For an integer the default must be written
            // as 42 and not as 42.0.
            if (p.contains("default") && type == "integer") {
                EXPECT_TRUE(p["default"].is_number_integer());
            }
            // A "number" default must be floating point, such as 4.0 for guidance. The name
            // seconds is excepted because the H3 schema declares it as a number with the default
            // 5, written without a fraction.
            if (p.contains("default") && type == "number" && name != "seconds") {
                EXPECT_TRUE(p["default"].is_number_float());
            }
        }
    }
    // The totals are typed by hand and change with the catalogue. Adding a type touches the size
    // of 66 and, depending on the type, these four: a new worker, the advanced category, a
    // non-empty model list and at least one parameter each add 1 to their count.
    EXPECT_EQ(workers.size(), 22u);
    EXPECT_EQ(advanced, 34u);
    EXPECT_EQ(with_models, 49u);
    // The remaining 14 of the 66 types have an empty "properties" object, among them
    // transcribe:asr.transcribe and core:preview.
    EXPECT_EQ(with_params, 52u);
}

// A caller owns the list it gets and may change it. If the calls shared one list, the changed
// title and the removed last type would show up in the next result.
TEST(BuiltinCatalogue, EveryCallBuildsAFreshEqualList) {
    auto a = builtin_node_types();
    // One change to an element and one to the length, so that sharing of either kind would be
    // noticed.
    a[0].title = "changed";
    a.pop_back();
    auto b = builtin_node_types();
    ASSERT_EQ(b.size(), 66u);
    EXPECT_EQ(b[0].title, "提示词优化 · 视频");
    // Compares with a third list, which shows that repeated calls give equal contents in equal
    // order.
    EXPECT_EQ(b, builtin_node_types());
}

TEST(BuiltinCatalogue, ListingWritesFloatsAndEmptyListsAsPublished) {
    std::string listing = builtin_node_types_listing();
    auto types = builtin_node_types();
    // The listing must be the plain JSON text of the list, with nothing added around it.
    EXPECT_EQ(listing, vx::to_json_text(types));
    // Number 6, transcribe:asr.transcribe, has no parameters. They must be written as an empty
    // object and not as null or [], and the "type" member must stay.
    std::string asr = vx::to_json_text(types[5]);
    EXPECT_NE(asr.find(R"("params":{"type":"object","properties":{}})"), std::string::npos);
    // Number 57, core:image, has no inputs. The empty list must be written as [] and the member
    // must not be dropped.
    std::string image = vx::to_json_text(types[56]);
    EXPECT_NE(image.find(R"("inputs":[],)"), std::string::npos);
    std::string inpaint = vx::to_json_text(types[13]);
    // The searched text stops after the default and leaves the object open, because the
    // description pass may have put a description behind it. It shows 4.0 keeping its fraction,
    // while steps below is written as a plain 28.
    EXPECT_NE(inpaint.find(R"("guidance":{"type":"number","title":"引导强度","default":4.0)"), std::string::npos);
    EXPECT_NE(inpaint.find(R"("steps":{"type":"integer","title":"步数","default":28)"), std::string::npos);
}

// Compares the file written during the build with the list built at run time, byte for byte. A
// stale file or an extra line break at its end fails.
TEST(BuiltinCatalogue, BuildTimeFixtureIsTheListing) {
    // The path is a macro that has to be defined when this test is compiled. Binary mode keeps
    // line ends from being translated on platforms that do so.
    std::ifstream in(VX_CATALOG_FIXTURE, std::ios::binary);
    // Ends the test with the path in the message if the file cannot be opened, so this case is not
    // mistaken for a difference in content.
    ASSERT_TRUE(in) << VX_CATALOG_FIXTURE;
    std::stringstream s;
    // Copies the whole file in one step. An empty file leaves s empty, and the comparison below
    // then fails.
    s << in.rdbuf();
    EXPECT_EQ(s.str(), builtin_node_types_listing());
}

}  // namespace
}  // namespace vx::catalog
