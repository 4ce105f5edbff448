// Every template against its published table: description, nodes in order
// (id, type, position, params written compactly, so key order and number kind
// count: 4.0 is not 4), and edges in order. Then the text facts: byte counts,
// Markdown marks kept, the character-sheet prompts joined from their pieces.
// Expected values are typed here, never read from the data file.
#include "vx/templates/builtin_templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::templates {
namespace {

using records::FlowTemplate;

struct NodeRow {
    const char* id;
    const char* type;
    float x;
    float y;
    const char* params;  // compact JSON
};

struct Case {
    const char* id;
    const char* description;
    std::vector<NodeRow> nodes;
    std::vector<const char*> edges;  // "from.from_port>to.to_port"
};

const std::vector<Case>& cases() {
    static const std::vector<Case> rows = {
    {"t2i",
     R"(中文描述 → 英文提示词 → 文本编码 → 空 Latent → 采样 → VAE 解码。可单独调参 / 复用中间产物)",
     {
         {"prompt", "prompt:image.optimize", 40, 160, R"({"text":"夕阳下的少女站在海边，微风拂动裙摆，电影感画面","seed":42})"},
         {"cond", "cond:cond.text_encode", 360, 120, R"({})"},
         {"empty", "latent:latent.empty", 360, 380, R"({"width":1024,"height":1024,"seed":42})"},
         {"sample", "latent:latent.sample", 680, 240, R"({"seed":42})"},
         {"decode", "latent:latent.decode", 1000, 240, R"({})"},
         {"preview", "core:preview", 1320, 240, R"({})"},
     },
     {
         "prompt.text>cond.prompt", "cond.conditioning>sample.conditioning",
         "empty.latent>sample.latent", "sample.latent>decode.latent", "decode.image>preview.value",
     }},
    {"i2i",
     R"(加载参考图 → VAE 编码 → 文本编码 → 采样（改「重绘幅度」控保留度）→ VAE 解码)",
     {
         {"source", "core:image", 40, 60, R"({})"},
         {"prompt", "prompt:image.optimize", 40, 360, R"({"text":"赛博朋克霓虹夜景中的人物，霓虹灯牌，电影感画面","seed":42})"},
         {"encode", "latent:latent.encode", 400, 60, R"({})"},
         {"cond", "cond:cond.text_encode", 400, 400, R"({})"},
         {"sample", "latent:latent.sample", 760, 220, R"({"steps":40,"guidance":4.0,"denoise":0.85,"seed":42})"},
         {"decode", "latent:latent.decode", 1120, 220, R"({})"},
         {"preview", "core:preview", 1460, 220, R"({})"},
     },
     {
         "source.image>encode.image", "encode.latent>sample.latent", "prompt.text>cond.prompt",
         "cond.conditioning>sample.conditioning", "sample.latent>decode.latent",
         "decode.image>preview.value",
     }},
    {"i2i-ab",
     R"(同一张源图 + 同一段提示词 + 同一个重绘强度，FLUX 与 SD1.5 各出一张（两边数字必须一样才叫对照）。两条链共用源图与提示词，只有模型相关的编码/采样/解码分开。提示词用描述语态（描述想要的画面），不要写成「把…改成…」。要换衣服颜色、换背景这类「只改一处」的活，用「指令改图（FLUX Kontext）」，不是这张。)",
     {
         {"source", "core:image", 40, 220, R"({})"},
         {"prompt", "prompt:image.optimize", 40, 520, R"({"text":"穿红色上衣的人像，霓虹边缘光","seed":42})"},
         {"flux_encode", "latent:latent.encode", 380, 80, R"({"model":"flux"})"},
         {"flux_cond", "cond:cond.text_encode", 380, 300, R"({"model":"flux"})"},
         {"flux_sample", "latent:latent.sample", 720, 180, R"({"model":"flux","steps":40,"guidance":4.0,"denoise":0.5,"seed":42})"},
         {"flux_decode", "latent:latent.decode", 1060, 180, R"({"model":"flux"})"},
         {"flux_preview", "core:preview", 1400, 180, R"({})"},
         {"sd15_encode", "latent:latent.encode", 380, 460, R"({"model":"sd15"})"},
         {"sd15_cond", "cond:cond.text_encode", 380, 680, R"({"model":"sd15"})"},
         {"sd15_sample", "latent:latent.sample", 720, 560, R"({"model":"sd15","steps":25,"guidance":7.5,"denoise":0.5,"seed":42})"},
         {"sd15_decode", "latent:latent.decode", 1060, 560, R"({"model":"sd15"})"},
         {"sd15_preview", "core:preview", 1400, 560, R"({})"},
     },
     {
         "source.image>flux_encode.image", "prompt.text>flux_cond.prompt",
         "flux_encode.latent>flux_sample.latent",
         "flux_cond.conditioning>flux_sample.conditioning",
         "flux_sample.latent>flux_decode.latent", "flux_decode.image>flux_preview.value",
         "source.image>sd15_encode.image", "prompt.text>sd15_cond.prompt",
         "prompt.negative>sd15_cond.negative", "sd15_encode.latent>sd15_sample.latent",
         "sd15_cond.conditioning>sd15_sample.conditioning",
         "sd15_sample.latent>sd15_decode.latent", "sd15_decode.image>sd15_preview.value",
     }},
    {"i2i-lockface",
     R"(原图重绘换背景，用参考脸锁定人物身份。链：VAE 编码 → 文本编码 → 身份编码 → 锁脸采样 → VAE 解码。锁脸靠 id_weight，不靠提示词；提示词写描述语态。)",
     {
         {"source", "core:image", 40, 60, R"({})"},
         {"face", "core:image", 40, 260, R"({})"},
         {"prompt", "prompt:image.optimize", 40, 460, R"({"text":"人物站在海边黄昏，暖金色光线，背景是落日海面","seed":42})"},
         {"encode", "latent:latent.encode", 400, 60, R"({})"},
         {"idenc", "pulid:pulid.id_encode", 400, 260, R"({})"},
         {"cond", "cond:cond.text_encode", 400, 460, R"({})"},
         {"sample", "pulid:pulid.sample", 760, 240, R"({"steps":40,"guidance":4.0,"id_weight":0.8,"seed":42})"},
         {"decode", "latent:latent.decode", 1120, 240, R"({})"},
         {"preview", "core:preview", 1460, 240, R"({})"},
     },
     {
         "source.image>encode.image", "face.image>idenc.face", "prompt.text>cond.prompt",
         "encode.latent>sample.latent", "idenc.id_emb>sample.id_emb",
         "cond.conditioning>sample.conditioning", "sample.latent>decode.latent",
         "decode.image>preview.value",
     }},
    {"kontext-edit",
     R"(原图 + 中文编辑指令 → 换背景/改表情而主体不变。链：文本编码（指令 + 反向词）→ Kontext 采样器（吃参考原图）→ VAE 解码。原图建议 ≤768²（超了采样器按 768² 等比缩）。提示词写**祈使语态**：写「把…换成…」。反向词由「编辑指令优化」节点一并产出并接入；采样器 `真 CFG` 默认 1.5 —— FLUX 是蒸馏引导模型，`引导强度` 不是 CFG，反向词只有靠 `真 CFG > 1` 才真正生效。)",
     {
         {"source", "core:image", 40, 60, R"({})"},
         {"prompt", "prompt:edit.optimize", 40, 380, R"({"text":"把背景换成海边黄昏，保持人物长相不变","seed":42})"},
         {"cond", "cond:cond.text_encode", 400, 380, R"({})"},
         {"kontext", "latent:kontext.sample", 760, 220, R"({"steps":28,"guidance":2.5,"true_cfg":1.5,"seed":42})"},
         {"decode", "latent:latent.decode", 1120, 220, R"({})"},
         {"preview", "core:preview", 1460, 220, R"({})"},
     },
     {
         "source.image>kontext.ref_image", "prompt.text>cond.prompt",
         "prompt.negative>cond.negative", "cond.conditioning>kontext.conditioning",
         "kontext.latent>decode.latent", "decode.image>preview.value",
     }},
    {"crop-redraw-atomic",
     "**一张卡搞定局部重绘**：原图 + 蒙版 + 一句话 → 改好的整图。\n\n全流程只有**一个蒙版画板**，就在「局部重绘」卡上；除此之外不需要连任何东西。\n\n用法（3 步）：\n1. 「加载图像」卡选原图（不用先跑）。\n2. 「局部重绘」卡点「画蒙版…」，涂白要改的地方（修手就把整只手连手腕一起涂）。\n3. 在同一张卡的「编辑指令」里写**具体结果**，例如「一只自然的手：五根手指清晰分开，关节和比例正确」，然后运行。\n\n结果：只有你涂白的那块会变，其他地方原样保留。\n\n调参：\n· 修手/修五官（保留原比例、原姿态）→ 重绘幅度 **0.6**（默认）。\n· 整块换内容（换衣服、换物体）→ 重绘幅度 **1.0**（会失去大小参照，手容易变比例）。\n· 修不动 → 重绘幅度往 0.8 调，或换种子。\n· 边缘痕迹明显 → 边缘羽化 6 → 12。",
     {
         {"source", "core:image", 40, 120, R"({})"},
         {"edit", "flux:image.local_edit", 400, 120, R"({"prompt":"把这只手重画成一只自然的手：五根手指清晰分开，关节和比例正确","padding":64,"feather":6,"steps":28,"denoise":0.6,"seed":42})"},
         {"preview", "core:preview", 760, 120, R"({})"},
     },
     {
         "source.image>edit.image", "edit.image>preview.value",
     }},
    {"upscale-atomic",
     R"(增值算子样板：接在任意出图节点之后，纯放大、不改内容（对标 ComfyUI 的 Upscale Image (using Model)）。原生 4×，按「放大倍数」收尾。「分块尺寸」0=自动 256（峰值显存约 6.5GB）；调大更干净但更吃显存，上限 384（约 13.8GB）。)",
     {
         {"source", "core:image", 40, 120, R"({})"},
         {"upscale", "image:image.upscale", 400, 120, R"({"scale":2.0,"tile":256})"},
         {"preview", "core:preview", 760, 120, R"({})"},
     },
     {
         "source.image>upscale.image", "upscale.image>preview.value",
     }},
    {"lockface-atomic",
     R"(身份提取（参考脸 → 身份向量，提取一次可配不同 seed 反复采样）→ CLIP 文本编码 → 空 Latent（锁脸上限 768²）→ 锁脸采样器（id_weight 注入）→ VAE 解码。锁脸靠 id_weight，不靠提示词；提示词写**描述语态**。)",
     {
         {"face", "core:image", 40, 60, R"({})"},
         {"idenc", "pulid:pulid.id_encode", 400, 60, R"({})"},
         {"prompt", "prompt:image.optimize", 40, 300, R"({"text":"一位少女站在海边黄昏，暖金色光线，电影感特写","seed":42})"},
         {"cond", "cond:cond.text_encode", 400, 300, R"({})"},
         {"empty", "latent:latent.empty", 400, 540, R"({"width":768,"height":768,"seed":42})"},
         {"sample", "pulid:pulid.sample", 760, 280, R"({"steps":40,"guidance":4.0,"id_weight":0.8,"seed":42})"},
         {"decode", "latent:latent.decode", 1120, 280, R"({})"},
         {"preview", "core:preview", 1460, 280, R"({})"},
     },
     {
         "face.image>idenc.face", "idenc.id_emb>sample.id_emb", "prompt.text>cond.prompt",
         "cond.conditioning>sample.conditioning", "empty.latent>sample.latent",
         "sample.latent>decode.latent", "decode.image>preview.value",
     }},
    {"lockface-redux",
     R"(参考脸 → 身份向量（PuLID），参考图 → 参考条件（Redux），两者同时接进锁脸采样：脸由身份向量锁，发型/服装/气质由参考图锁，姿势与场景仍由提示词决定。提示词固定写英文（中文会被 T5 压成一个未知 token），想换姿势就调低 Redux「参考强度」或加大「下采样」。)",
     {
         {"face", "core:image", 40, 60, R"({})"},
         {"idenc", "pulid:pulid.id_encode", 400, 60, R"({})"},
         {"ref", "core:image", 40, 220, R"({})"},
         {"reduxenc", "redux:redux.encode", 400, 220, R"({"downsample":3,"weight":0.8})"},
         {"cond", "cond:cond.text_encode", 400, 420, R"({"prompt":"full body photograph, adult woman in her late twenties, long black hair, standing on a beach at dusk, hands in pockets, warm golden light, cinematic full body shot, head and shoes both clearly inside the frame","negative":"child, kid, little girl, teenager, cropped feet, cropped head, multiple people, multiple views, collage, text, watermark, deformed face, extra limbs","model":"flux"})"},
         {"empty", "latent:latent.empty", 400, 660, R"({"width":512,"height":1024,"seed":42})"},
         {"sample", "pulid:pulid.sample", 760, 320, R"({"steps":40,"guidance":4.0,"id_weight":0.8,"seed":42})"},
         {"decode", "latent:latent.decode", 1120, 320, R"({})"},
         {"preview", "core:preview", 1460, 320, R"({})"},
     },
     {
         "face.image>idenc.face", "idenc.id_emb>sample.id_emb", "ref.image>reduxenc.image",
         "reduxenc.redux_emb>sample.redux_emb", "cond.conditioning>sample.conditioning",
         "empty.latent>sample.latent", "sample.latent>decode.latent", "decode.image>preview.value",
     }},
    {"t2i-t2v",
     R"(中文描述 → 英文提示词 → 首帧图（算子链）→ 短视频)",
     {
         {"prompt", "prompt:text.optimize", 40, 200, R"({"text":"夕阳下的少女站在海边，微风拂动裙摆，电影感画面","mode":"i2v","seed":42})"},
         {"cond", "cond:cond.text_encode", 360, 120, R"({})"},
         {"empty", "latent:latent.empty", 360, 360, R"({"width":768,"height":1344,"seed":42})"},
         {"sample", "latent:latent.sample", 680, 220, R"({"seed":42})"},
         {"decode", "latent:latent.decode", 1000, 220, R"({})"},
         {"video", "ltx2:video.t2v", 1320, 120, R"({})"},
         {"preview", "core:preview", 1660, 120, R"({})"},
     },
     {
         "prompt.text>cond.prompt", "cond.conditioning>sample.conditioning",
         "empty.latent>sample.latent", "sample.latent>decode.latent", "decode.image>video.image",
         "prompt.text>video.prompt", "prompt.negative>video.negative", "video.video>preview.value",
     }},
    {"i2v-keyframes",
     R"(首帧图 + 尾帧图 + 一句话：两张图你自己给（改图、实拍、别的模型出的都行），分镜卡只负责写中间的运动描述和英文反向。首尾帧是硬锚点，中间怎么动由分镜那句话决定。想让模型自己出关键帧，就把两张改图卡挂在首帧/尾帧上再喂进来。)",
     {
         {"first", "core:image", 20, 60, R"({})"},
         {"last", "core:image", 20, 420, R"({})"},
         {"sb", "prompt:storyboard", 20, 780, R"({"text":"一位穿米色风衣的女性在雨后的老街口跳舞","seed":42})"},
         {"v_shot", "core:preview", 20, 1120, R"({})"},
         {"video", "ltx2:video.t2v", 520, 240, R"({"width":768,"height":1152,"frames":121})"},
         {"preview", "core:preview", 880, 240, R"({})"},
     },
     {
         "first.image>video.image", "last.image>video.last_frame", "sb.motion>video.prompt",
         "sb.negative>video.negative", "sb.text>v_shot.value", "video.video>preview.value",
     }},
    {"i2v-reference",
     R"(一张参考图当首帧，配一句中文描述要发生什么，直接出视频。参考图可以是角色档案里的正面全身、拼好的设定板，或任何一张锁脸图 —— 锁脸在生图侧做完再进来，视频侧只负责让画面动起来。想精确控制开头和结尾就改用「短剧 · 一句话首尾帧」。)",
     {
         {"ref", "core:image", 40, 120, R"({})"},
         {"prompt", "prompt:text.optimize", 40, 420, R"({"text":"她缓缓抬手拢紧风衣领口，雨水顺着发梢滴落，镜头缓慢推近","mode":"i2v","seed":42})"},
         {"video", "ltx2:video.t2v", 420, 160, R"({"width":768,"height":1152,"frames":121})"},
         {"preview", "core:preview", 780, 160, R"({})"},
     },
     {
         "ref.image>video.image", "prompt.text>video.prompt", "prompt.negative>video.negative",
         "video.video>preview.value",
     }},
    {"h3-t2v",
     R"(一句中文描述 → 英文提示词 → MiniMax H3 直接出带立体声的 5 秒片。画面和声音由同一次扩散生成：对白口型、脚步、环境声天然同步，不用另接 TTS 与口型对齐。没有首帧，画面从零生成；想锁住起手画面改用「图生视频 · 带声」。提示词里写清「谁在做什么 + 什么声音」，声音部分才会具体。)",
     {
         {"prompt", "prompt:text.optimize", 40, 200, R"({"text":"雨夜的老街口，一位穿米色风衣的女性撑伞走来，霓虹倒影在积水里晃动，脚步声和雨声清晰，镜头缓慢前推","mode":"av","seed":42})"},
         {"video", "h3:video.av.t2v", 420, 160, R"({})"},
         {"preview", "core:preview", 820, 160, R"({})"},
     },
     {
         "prompt.text>video.prompt", "video.video>preview.value",
     }},
    {"h3-i2v",
     R"(一张图当首帧，配一句中文描述要发生什么，直接出「画面 + 立体声」。想让人物按指定台词说话：拖一个「加载音频」节点、接到卡片的「音频锚点」口 —— 口型是对着这段音频算的，不是事后贴的。想让结尾也定格，再把一张图接进「尾帧」。)",
     {
         {"ref", "core:image", 40, 80, R"({})"},
         {"prompt", "prompt:text.optimize", 40, 420, R"({"text":"她缓缓抬手拢紧风衣领口，雨水顺着发梢滴落，轻声说「我等了很久了」，镜头缓慢推近","mode":"av_i2v","seed":42})"},
         {"video", "h3:video.av.i2v", 480, 160, R"({"seconds":5})"},
         {"preview", "core:preview", 860, 160, R"({})"},
     },
     {
         "ref.image>video.image", "prompt.text>video.prompt", "video.video>preview.value",
     }},
    {"h3-keyframes",
     R"(首帧图 + 尾帧图 + 一句话：两张图你自己给（改图、实拍、别的模型出的都行），分镜卡只负责写中间的运动描述和英文反向。首尾帧是硬锚点，两端都有像素锚点，10 秒片的中段不容易跑偏；H3 同时出立体声，口型与环境声和画面同源。两张图取景要一致（人物大小、头顶位置），否则视频里人物会缩放或漂移。)",
     {
         {"first", "core:image", 20, 60, R"({})"},
         {"last", "core:image", 20, 420, R"({})"},
         {"sb", "prompt:storyboard", 20, 780, R"({"text":"一位穿米色风衣的女性在雨后的老街口跳舞","seed":42})"},
         {"v_shot", "core:preview", 20, 1120, R"({})"},
         {"video", "h3:video.av.i2v", 520, 240, R"({"seconds":10})"},
         {"preview", "core:preview", 880, 240, R"({})"},
     },
     {
         "first.image>video.image", "last.image>video.last_frame", "sb.motion>video.prompt",
         "sb.text>v_shot.value", "video.video>preview.value",
     }},
    {"character-sheet",
     R"(一张正脸照 → 身份向量 → 五张设定图：正脸特写、正面全身，再由正面全身派生 45° / 90° / 背面。只让模型「出」一次人（正面全身 512×1024，要求留白不裁鞋），三个角度用 Kontext 保人转向，尺度与服装天然一致；特写 768×768 单独锁脸（锁脸强度 0.9）。定稿后把正脸特写接回 id_encode 重锁一次 id_emb，作为后续所有镜头的身份锚。底部另带一条可选支线（全身定妆照 → Redux 编码，默认不接采样器）：有定妆照时把它的 redux_emb 接到两张锁脸采样上，服装与发型按参考图锁；不接则完全不影响五视图。末尾「拼设定板」把五张合成一张黑底参考板（上排四个转身、下排两个特写），供视频侧 Reference Sheet 入口使用。)",
     {
         {"face", "core:image", 20, 1600, R"({})"},
         {"idenc", "pulid:pulid.id_encode", 340, 1600, R"({})"},
         {"c_face", "cond:cond.text_encode", 640, 0, R"({"prompt":"1girl, long black hair, brown eyes, oval face, slender figure, close-up portrait of one woman, head and shoulders, full face visible from forehead to chin, neutral expression, looking at camera, plain flat grey studio background, soft even lighting","negative":"full body, feet, shoes, legs, cropped head, cropped face, extreme close-up, only eyes, multiple people, busy background, dramatic lighting, text, watermark","model":"flux"})"},
         {"e_face", "latent:latent.empty", 960, 0, R"({"width":768,"height":768,"seed":41})"},
         {"s_face", "pulid:pulid.sample", 1240, 40, R"({"steps":40,"guidance":4.0,"id_weight":0.9,"seed":41})"},
         {"d_face", "latent:latent.decode", 1520, 40, R"({})"},
         {"u_face", "image:image.upscale", 1790, 40, R"({"scale":2.0,"tile":256})"},
         {"v_face", "core:preview", 2050, 40, R"({})"},
         {"c_front", "cond:cond.text_encode", 640, 260, R"({"prompt":"1girl, long black hair, brown eyes, oval face, slender figure, beige long trench coat, black turtleneck, dark grey trousers, black leather boots, full body photograph, zoomed out, head and shoes both clearly inside the frame with empty space around the figure, standing, plain grey studio background, even lighting","negative":"cropped feet, cropped legs, cropped head, cut off by frame, close-up, extreme close-up, multiple views, split image, collage, busy background, dramatic lighting, floor shadow, gradient background, vignette, second person, text","model":"flux"})"},
         {"e_front", "latent:latent.empty", 960, 260, R"({"width":512,"height":1024,"seed":42})"},
         {"s_front", "pulid:pulid.sample", 1240, 300, R"({"steps":40,"guidance":4.0,"id_weight":0.8,"seed":42})"},
         {"d_front", "latent:latent.decode", 1520, 300, R"({})"},
         {"u_front", "image:image.upscale", 1790, 300, R"({"scale":2.0,"tile":256})"},
         {"v_front", "core:preview", 2050, 300, R"({})"},
         {"c_quarter", "cond:cond.text_encode", 640, 520, R"({"prompt":"keep the same woman, same face, same long black hair, same beige trench coat, black turtleneck, dark grey trousers and black boots, same plain grey studio background, same camera distance and framing, turn her body 45 degrees to her right","negative":"different person, different clothes, different background, close-up, cropped feet, cropped head, multiple views, collage, text, watermark","model":"flux"})"},
         {"k_quarter", "latent:kontext.sample", 1240, 560, R"({"steps":28,"guidance":2.5,"true_cfg":1.0,"seed":43})"},
         {"d_quarter", "latent:latent.decode", 1520, 560, R"({})"},
         {"u_quarter", "image:image.upscale", 1790, 560, R"({"scale":2.0,"tile":256})"},
         {"v_quarter", "core:preview", 2050, 560, R"({})"},
         {"c_side", "cond:cond.text_encode", 640, 780, R"({"prompt":"keep the same woman, same face, same long black hair, same beige trench coat, black turtleneck, dark grey trousers and black boots, same plain grey studio background, same camera distance and framing, turn her body to a full side profile facing right","negative":"different person, different clothes, different background, close-up, cropped feet, cropped head, multiple views, collage, text, watermark","model":"flux"})"},
         {"k_side", "latent:kontext.sample", 1240, 820, R"({"steps":28,"guidance":2.5,"true_cfg":1.0,"seed":44})"},
         {"d_side", "latent:latent.decode", 1520, 820, R"({})"},
         {"u_side", "image:image.upscale", 1790, 820, R"({"scale":2.0,"tile":256})"},
         {"v_side", "core:preview", 2050, 820, R"({})"},
         {"c_back", "cond:cond.text_encode", 640, 1040, R"({"prompt":"keep the same woman, same long black hair, same beige trench coat, black turtleneck, dark grey trousers and black boots, same plain grey studio background, same camera distance and framing, turn her around 180 degrees to a full rear view, seen from behind, her head is turned away from the camera as well, only the back of her head and her hair are visible, back of the coat, no face visible, no cheek, no eye, no ear","negative":"face, cheek, jaw, eye, eyebrow, eyelash, ear, profile, side of face, looking back over shoulder, looking at camera, front view, side view, different person, different clothes, different background, cropped feet, cropped head, multiple views, collage, text, watermark","model":"flux"})"},
         {"k_back", "latent:kontext.sample", 1240, 1080, R"({"steps":28,"guidance":2.5,"true_cfg":1.0,"seed":45})"},
         {"d_back", "latent:latent.decode", 1520, 1080, R"({})"},
         {"u_back", "image:image.upscale", 1790, 1080, R"({"scale":2.0,"tile":256})"},
         {"v_back", "core:preview", 2050, 1080, R"({})"},
         {"sheet", "image:image.sheet", 1240, 1300, R"({"width":1536,"height":896,"gap":16,"background":"#000000"})"},
         {"v_sheet", "core:preview", 2050, 1300, R"({})"},
         {"ref_outfit", "core:image", 20, 1840, R"({})"},
         {"redux_outfit", "redux:redux.encode", 340, 1840, R"({"downsample":3,"weight":0.8})"},
     },
     {
         "face.image>idenc.face", "ref_outfit.image>redux_outfit.image",
         "c_face.conditioning>s_face.conditioning", "e_face.latent>s_face.latent",
         "idenc.id_emb>s_face.id_emb", "s_face.latent>d_face.latent", "d_face.image>u_face.image",
         "u_face.image>v_face.value", "c_front.conditioning>s_front.conditioning",
         "e_front.latent>s_front.latent", "idenc.id_emb>s_front.id_emb",
         "s_front.latent>d_front.latent", "d_front.image>u_front.image",
         "u_front.image>v_front.value", "c_quarter.conditioning>k_quarter.conditioning",
         "d_front.image>k_quarter.ref_image", "k_quarter.latent>d_quarter.latent",
         "d_quarter.image>u_quarter.image", "u_quarter.image>v_quarter.value",
         "c_side.conditioning>k_side.conditioning", "d_front.image>k_side.ref_image",
         "k_side.latent>d_side.latent", "d_side.image>u_side.image", "u_side.image>v_side.value",
         "c_back.conditioning>k_back.conditioning", "d_front.image>k_back.ref_image",
         "k_back.latent>d_back.latent", "d_back.image>u_back.image", "u_back.image>v_back.value",
         "u_front.image>sheet.b1", "u_quarter.image>sheet.b2", "u_side.image>sheet.b4",
         "u_back.image>sheet.b3", "u_face.image>sheet.f1", "sheet.image>v_sheet.value",
     }},
    {"digital-human",
     R"(文生图（算子链）→ 图生视频 → 配音 → 口型四段（对齐 / 特征 / 生成 / 合成）)",
     {
         {"prompt", "prompt:text.optimize", 20, 40, R"({"text":"一位少女站在海边，正对镜头，半身景别","seed":42})"},
         {"tts", "tts:tts.synthesize", 620, 420, R"({"text":"大家好，欢迎来到我的频道，今天聊聊海边拍照。"})"},
         {"cond", "cond:cond.text_encode", 340, 20, R"({})"},
         {"empty", "latent:latent.empty", 340, 240, R"({"width":768,"height":1344,"seed":42})"},
         {"sample", "latent:latent.sample", 660, 120, R"({"seed":42})"},
         {"decode", "latent:latent.decode", 980, 120, R"({})"},
         {"video", "ltx2:video.t2v", 1300, 20, R"({})"},
         {"voice", "core:audio", 40, 340, R"({})"},
         {"align", "musetalk:lip.face_align", 1640, 20, R"({})"},
         {"feat", "musetalk:lip.audio_features", 1640, 300, R"({})"},
         {"denoise", "musetalk:lip.denoise", 1960, 140, R"({})"},
         {"comp", "musetalk:lip.composite", 2280, 120, R"({})"},
         {"preview", "core:preview", 2620, 120, R"({})"},
     },
     {
         "prompt.text>cond.prompt", "cond.conditioning>sample.conditioning",
         "empty.latent>sample.latent", "sample.latent>decode.latent", "decode.image>video.image",
         "prompt.text>video.prompt", "prompt.negative>video.negative", "voice.audio>tts.ref_audio",
         "video.video>align.video", "tts.audio>feat.audio", "align.meta>denoise.meta",
         "feat.features>denoise.features", "video.video>comp.video", "tts.audio>comp.audio",
         "align.meta>comp.meta", "denoise.faces>comp.faces", "comp.video>preview.value",
     }},
    {"long-video",
     R"(提示词优化 → LTX-2 分段串联，自动衔接)",
     {
         {"prompt", "prompt:text.optimize", 60, 120, R"({"text":"航拍镜头缓缓推进，穿过云层俯瞰城市夜景","seed":42})"},
         {"video", "ltx2:video.chain", 400, 120, R"({"segments":3})"},
         {"preview", "core:preview", 740, 120, R"({})"},
     },
     {
         "prompt.text>video.prompt", "prompt.negative>video.negative", "video.video>preview.value",
     }},
    {"lipsync",
     R"(视频 → 人脸对齐；音频 → 特征；两路汇入口型生成 → 合成。换音频只需重跑后两段，人脸对齐可复用)",
     {
         {"video", "core:video", 40, 80, R"({})"},
         {"audio", "core:audio", 40, 260, R"({})"},
         {"align", "musetalk:lip.face_align", 380, 60, R"({})"},
         {"feat", "musetalk:lip.audio_features", 380, 300, R"({})"},
         {"denoise", "musetalk:lip.denoise", 700, 180, R"({})"},
         {"comp", "musetalk:lip.composite", 1020, 120, R"({})"},
         {"preview", "core:preview", 1360, 120, R"({})"},
     },
     {
         "video.video>align.video", "audio.audio>feat.audio", "align.meta>denoise.meta",
         "feat.features>denoise.features", "video.video>comp.video", "audio.audio>comp.audio",
         "align.meta>comp.meta", "denoise.faces>comp.faces", "comp.video>preview.value",
     }},
    {"lipsync-ls",
     R"(LatentSync 四段：视频 → 人脸对齐；音频 → 特征；两路汇入口型生成 → 合成。重绘区更精细，显存与耗时高于 MuseTalk)",
     {
         {"video", "core:video", 40, 80, R"({})"},
         {"audio", "core:audio", 40, 260, R"({})"},
         {"align", "latentsync:ls.face_align", 380, 60, R"({})"},
         {"feat", "latentsync:ls.audio_features", 380, 300, R"({})"},
         {"denoise", "latentsync:ls.denoise", 700, 180, R"({})"},
         {"restore", "latentsync:ls.restore", 1020, 120, R"({})"},
         {"preview", "core:preview", 1360, 120, R"({})"},
     },
     {
         "video.video>align.video", "audio.audio>feat.audio", "align.meta>denoise.meta",
         "feat.features>denoise.features", "video.video>restore.video",
         "audio.audio>restore.audio", "align.meta>restore.meta", "denoise.faces>restore.faces",
         "restore.video>preview.value",
     }},
    {"tts-cv",
     R"(CosyVoice3 三段：参考音频 → 音色特征；文本 + 音色 → token；token + 音色 → WAV。换文本只重跑中间两段)",
     {
         {"voice", "core:audio", 40, 140, R"({})"},
         {"ref", "cosyvoice3:cv.ref_feat", 360, 140, R"({})"},
         {"tokens", "cosyvoice3:cv.token_gen", 680, 60, R"({"text":"大家好，欢迎来到我的频道。"})"},
         {"vocode", "cosyvoice3:cv.vocode", 1000, 140, R"({})"},
         {"preview", "core:preview", 1320, 140, R"({})"},
     },
     {
         "voice.audio>ref.audio", "ref.ref>tokens.ref", "tokens.tokens>vocode.tokens",
         "ref.ref>vocode.ref", "vocode.audio>preview.value",
     }},
    {"tts-it",
     R"(IndexTTS 三段：参考音频（可带情绪音频）→ 音色特征；文本 + 音色 → mel code；code + 音色 → WAV)",
     {
         {"voice", "core:audio", 40, 140, R"({})"},
         {"ref", "indextts:it.ref_feat", 360, 140, R"({})"},
         {"codes", "indextts:it.token_gen", 680, 60, R"({"text":"大家好，欢迎来到我的频道。"})"},
         {"vocode", "indextts:it.vocode", 1000, 140, R"({})"},
         {"preview", "core:preview", 1320, 140, R"({})"},
     },
     {
         "voice.audio>ref.audio", "ref.ref>codes.ref", "codes.codes>vocode.codes",
         "ref.ref>vocode.ref", "vocode.audio>preview.value",
     }},
    {"face-drive",
     R"(LivePortrait 四段：源图 → 外观特征；驱动视频 → 运动信息；两路汇入动画生成 → 贴回合成。换驱动视频只重跑后两段)",
     {
         {"image", "core:image", 40, 60, R"({})"},
         {"video", "core:video", 40, 260, R"({})"},
         {"prepare", "liveportrait:lp.prepare", 380, 60, R"({})"},
         {"motion", "liveportrait:lp.motion", 380, 300, R"({})"},
         {"animate", "liveportrait:lp.animate", 700, 180, R"({})"},
         {"paste", "liveportrait:lp.pasteback", 1020, 180, R"({})"},
         {"preview", "core:preview", 1360, 180, R"({})"},
     },
     {
         "image.image>prepare.image", "video.video>motion.video", "prepare.source>animate.source",
         "motion.driving>animate.driving", "prepare.source>paste.source",
         "animate.frames>paste.frames", "paste.video>preview.value",
     }},
    {"transcribe-chain",
     R"(Paraformer 识别 → CT-Transformer 标点两段：分段带真实时间戳，换标点模型不用重跑识别)",
     {
         {"audio", "core:audio", 40, 140, R"({})"},
         {"asr", "transcribe:asr.transcribe", 380, 140, R"({})"},
         {"punct", "transcribe:asr.punctuate", 700, 140, R"({})"},
         {"preview", "core:preview", 1020, 140, R"({})"},
     },
     {
         "audio.audio>asr.audio", "asr.transcript>punct.transcript", "punct.text>preview.value",
     }},
    {"ltx2-chain",
     R"(LTX-2 三段：文本 → 最终 latent；latent → 逐帧 PNG；帧 + 音频 → MP4。换编码参数只重跑最后一段)",
     {
         {"prompt", "prompt:text.optimize", 40, 120, R"({"text":"航拍镜头缓缓推进，穿过云层俯瞰城市夜景","seed":42})"},
         {"denoise", "ltx2:ltx.denoise", 380, 120, R"({})"},
         {"decode", "ltx2:ltx.decode", 720, 120, R"({})"},
         {"encode", "ltx2:ltx.encode", 1060, 120, R"({})"},
         {"preview", "core:preview", 1400, 120, R"({})"},
     },
     {
         "prompt.text>denoise.prompt", "prompt.negative>denoise.negative",
         "denoise.latents>decode.latents", "decode.frames>encode.frames",
         "decode.audio>encode.audio", "encode.video>preview.value",
     }},
    };
    return rows;
}

TEST(TemplatesContents, EveryTemplateAsPublished) {
    auto list = builtin_flow_templates();
    ASSERT_EQ(list.size(), cases().size());
    for (size_t i = 0; i < list.size(); ++i) {
        const FlowTemplate& t = list[i];
        const Case& c = cases()[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(t.id, c.id);
        EXPECT_EQ(t.description, c.description);
        ASSERT_EQ(t.nodes.size(), c.nodes.size());
        for (size_t n = 0; n < c.nodes.size(); ++n) {
            const auto& got = t.nodes[n];
            const NodeRow& want = c.nodes[n];
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.type, want.type) << want.id;
            EXPECT_EQ(got.x, want.x) << want.id;
            EXPECT_EQ(got.y, want.y) << want.id;
            EXPECT_EQ(vx::to_json_text(got.params), want.params) << want.id;
        }
        ASSERT_EQ(t.edges.size(), c.edges.size());
        for (size_t e = 0; e < c.edges.size(); ++e) {
            const auto& got = t.edges[e];
            EXPECT_EQ(got.from + "." + got.from_port + ">" + got.to + "." + got.to_port, c.edges[e]);
        }
    }
}

const FlowTemplate& get(const std::vector<FlowTemplate>& list, std::string_view id) {
    const FlowTemplate* t = find_template(list, id);
    if (!t) throw std::runtime_error("no template " + std::string(id));
    return *t;
}

const records::TemplateNode& node(const FlowTemplate& t, std::string_view id) {
    for (const auto& n : t.nodes)
        if (n.id == id) return n;
    throw std::runtime_error("no node " + std::string(id));
}

std::string text_param(const FlowTemplate& t, std::string_view id, std::string_view key) {
    return node(t, id).params.get(key)->get<std::string>();
}

TEST(TemplatesContents, TextsKeptByteForByte) {
    auto list = builtin_flow_templates();
    struct Bytes {
        const char* id;
        size_t name;
        size_t description;
    };
    for (const Bytes& b : {Bytes{"i2i-ab", 32, 431}, Bytes{"i2i-lockface", 22, 209},
                           Bytes{"kontext-edit", 30, 504}, Bytes{"crop-redraw-atomic", 30, 962},
                           Bytes{"character-sheet", 46, 823}}) {
        const auto& t = get(list, b.id);
        EXPECT_EQ(t.name.size(), b.name) << b.id;
        EXPECT_EQ(t.description.size(), b.description) << b.id;
    }
    const std::string kontext = get(list, "kontext-edit").description;
    EXPECT_EQ(std::count(kontext.begin(), kontext.end(), '*'), 4);
    EXPECT_EQ(std::count(kontext.begin(), kontext.end(), '`'), 6);
    const std::string redraw = get(list, "crop-redraw-atomic").description;
    EXPECT_EQ(std::count(redraw.begin(), redraw.end(), '\n'), 15);
    const std::string upscale = get(list, "upscale-atomic").description;
    EXPECT_EQ(std::count(upscale.begin(), upscale.end(), '\n'), 0);

    // The reference description names a title that no template carries; it
    // stays text.
    EXPECT_NE(get(list, "i2v-reference").description.find("「短剧 · 一句话首尾帧」"), std::string::npos);
    for (const auto& t : list) EXPECT_NE(t.name, "短剧 · 一句话首尾帧");

    // The plain prompts of the dual-lock encoder.
    const auto& redux = get(list, "lockface-redux");
    EXPECT_EQ(text_param(redux, "cond", "prompt").size(), 209u);
    EXPECT_EQ(text_param(redux, "cond", "negative").size(), 148u);
}

TEST(TemplatesContents, CharacterSheetPromptsJoinedFromPieces) {
    auto list = builtin_flow_templates();
    const auto& sheet = get(list, "character-sheet");
    struct Prompt {
        const char* node;
        size_t length;
        const char* ends_with;
    };
    std::vector<std::string> negatives;
    for (const Prompt& p : {Prompt{"c_face", 248, "lighting"}, Prompt{"c_front", 314, "lighting"},
                            Prompt{"c_quarter", 238, "right"}, Prompt{"c_side", 250, "right"},
                            Prompt{"c_back", 417, "ear"}}) {
        SCOPED_TRACE(p.node);
        const auto& params = node(sheet, p.node).params;
        ASSERT_EQ(params.size(), 3u);
        std::string prompt = text_param(sheet, p.node, "prompt");
        EXPECT_EQ(prompt.size(), p.length);
        EXPECT_TRUE(prompt.ends_with(p.ends_with));
        EXPECT_EQ(text_param(sheet, p.node, "model"), "flux");
        negatives.push_back(text_param(sheet, p.node, "negative"));
    }
    EXPECT_EQ(text_param(sheet, "c_face", "prompt").substr(0, 61),
              text_param(sheet, "c_front", "prompt").substr(0, 61));
    EXPECT_EQ(text_param(sheet, "c_quarter", "prompt").substr(0, 199),
              text_param(sheet, "c_side", "prompt").substr(0, 199));
    EXPECT_EQ(negatives[2], negatives[3]);
    EXPECT_EQ(std::set<std::string>(negatives.begin(), negatives.end()).size(), 4u);
}

// Outputs that feed more than one input (each upscaled sheet view goes to its
// preview and to the board), and inputs fed at most once.
TEST(TemplatesContents, FanOut) {
    auto list = builtin_flow_templates();
    const std::map<std::string, std::map<std::string, size_t>> fan = {
        {"i2i-ab", {{"source.image", 2}, {"prompt.text", 2}}},
        {"t2i-t2v", {{"prompt.text", 2}}},
        {"character-sheet",
         {{"d_front.image", 4}, {"idenc.id_emb", 2}, {"u_face.image", 2}, {"u_front.image", 2},
          {"u_quarter.image", 2}, {"u_side.image", 2}, {"u_back.image", 2}}},
        {"digital-human",
         {{"prompt.text", 2}, {"video.video", 2}, {"tts.audio", 2}, {"align.meta", 2}}},
        {"lipsync", {{"video.video", 2}, {"audio.audio", 2}, {"align.meta", 2}}},
        {"lipsync-ls", {{"video.video", 2}, {"audio.audio", 2}, {"align.meta", 2}}},
        {"face-drive", {{"prepare.source", 2}}},
        {"tts-cv", {{"ref.ref", 2}}},
        {"tts-it", {{"ref.ref", 2}}},
    };
    for (const auto& t : list) {
        SCOPED_TRACE(t.id);
        std::map<std::string, size_t> out, in;
        for (const auto& e : t.edges) {
            ++out[e.from + "." + e.from_port];
            ++in[e.to + "." + e.to_port];
        }
        std::map<std::string, size_t> many;
        for (const auto& [port, n] : out)
            if (n > 1) many[port] = n;
        auto it = fan.find(t.id);
        const std::map<std::string, size_t> none;
        EXPECT_EQ(many, it == fan.end() ? none : it->second);
        for (const auto& [port, n] : in) EXPECT_EQ(n, 1u) << port;
    }
}

}  // namespace
}  // namespace vx::templates
