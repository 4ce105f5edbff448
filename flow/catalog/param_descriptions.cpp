// The shared parameter help texts of the built-in node types and the final
// catalogue pass that fills them in. One text per (type, parameter) pair;
// the few texts that several pairs share are named constants below.
#include "vx/catalog/param_descriptions.h"

#include "vx/utf8.h"

#include <string>

namespace vx::catalog {

namespace {

// Holds the Chinese help texts of node parameters and puts them into the parameter schemas that
// lack one. The table is keyed by node type and parameter name, and shared_param_description scans
// it for an exact pair. fill_param_descriptions walks the finished records and asks for a text
// only where has_visible_text finds the present description blank, so a description written with
// the node itself wins over the table. It has to run after the schemas have their properties,
// since it adds texts to existing properties and creates none.
constexpr std::string_view kLoaderPath =
    "本机文件路径：MCP 客户端要填「服务端能读到的路径」；跨机器先用 import_assets 复制进来";
// Zero is a real setting here, not a missing one: the text promises the first frame's ratio if
// there is one, else the chosen aspect ratio, with the result aligned to 32. kH3Megapixels depends
// on the same rule, as it applies only when width and height are both 0.
constexpr std::string_view kH3Width = "输出宽（像素）：0=自动（有首帧按首帧比例，否则按「画面比例」）；最终按 32 对齐";
constexpr std::string_view kH3Height = "输出高（像素）：0=自动（有首帧按首帧比例，否则按「画面比例」）；最终按 32 对齐";
constexpr std::string_view kH3Megapixels =
    "目标面积（百万像素）：仅宽高都为 0 时生效，1.0 ≈ 100 万像素；调大更清晰也更吃显存";
// The numbers in the text follow from its own rule: 5 s at 24 fps is 120 frames, the lengths of
// the form 17k+5 around it are 107 (k=6) and 124 (k=7), and 124 / 24 is about 5.17 s.
constexpr std::string_view kH3Seconds = "时长（秒）：24fps，内部按 17k+5 对齐，5 秒实际出 124 帧（≈5.17s），不是严格 5.000";
// Tied to kH3LoraStrength: 4 steps hold only while the acceleration LoRA is loaded at about full
// strength, and 20 is the figure without it. Change the two texts together.
constexpr std::string_view kH3Steps = "采样步数：用 4 步加速 LoRA 时保持 4；把 LoRA 清空后才需要回到 20";
constexpr std::string_view kH3Seed = "随机种子：同种子+同参数可复现；负数=每次都随机";
constexpr std::string_view kH3Sampler = "采样器：res-multistep 为默认，配 4 步 LoRA 最稳；euler 更快但细节略少";
constexpr std::string_view kH3ShiftVideo = "视频 shift：默认 12.0；调大偏重整体构图与运动，调小偏重细节";
constexpr std::string_view kH3ShiftAudio = "音频 shift：默认 3.0；一般不用改，声音发糊时可试 2–5";
constexpr std::string_view kH3LoraStrength = "LoRA 强度：默认 1.0；加速 LoRA 建议保持 1.0，降低后需要更多步数";
constexpr std::string_view kH3Crf = "画质 CRF：默认 18，越小越清晰文件越大；常用 16–23";
constexpr std::string_view kH3GuideFrame = "图片锚点帧号：「图片锚点」端口的图钉在第几帧；0=第一帧";
constexpr std::string_view kH3GuideAudioFrame = "音频锚点帧号：「音频锚点」端口的声音从第几帧开始；0=从头开始";
// Shared by the three training nodes that take a seed, so the default of 42 quoted here has to
// hold for all of them.
constexpr std::string_view kTrainSeed = "随机种子：默认 42；固定后同数据同参数可复现同一次训练";
// Used by "ltx2:video.chain" and "ltx2:ltx.denoise". "ltx2:video.t2v" has texts of its own because
// they also name its defaults, 768 and 1152, which are 24 and 36 times 32 and so keep the same
// multiple-of-32 rule.
constexpr std::string_view kLtxWidth = "输出宽（像素）：须为 32 的倍数；越大越清晰也越吃显存，横竖屏按需对调";
constexpr std::string_view kLtxHeight = "输出高（像素）：须为 32 的倍数；与宽一起决定画幅，长片建议别超过 1152";
constexpr std::string_view kLtxLoras = "LoRA 列表：多个文件名用英文逗号分隔；留空=不加载任何 LoRA";
// Serves both the MuseTalk and the LatentSync face alignment. The rate must agree along the chain,
// which is why the fps texts of the neighbouring steps repeat the same default of 25.
constexpr std::string_view kFaceAlignFps = "帧率：视频先转成这个帧率再逐帧检测人脸，默认 25；须与音频特征节点一致";
// Blank is a meaningful value for this parameter: own_written_places in path_params.cpp likewise
// treats a missing or blank output folder as one to be filled in.
constexpr std::string_view kDatasetOutDir = "输出目录：数据集写到这里；留空=自动放到训练输出目录下";

// Expands to the thirteen rows that the three H3 video nodes have in common, so a text changed
// here changes for all of them. There is no comma after the last row; the place of use supplies
// it. A parameter that only one of the nodes has, such as "ref_video_mute", gets an ordinary row
// after the macro.
#define VX_H3_ROWS(key)                                                                       \
    {key, "width", kH3Width}, {key, "height", kH3Height}, {key, "megapixels", kH3Megapixels}, \
        {key, "seconds", kH3Seconds}, {key, "steps", kH3Steps}, {key, "seed", kH3Seed},       \
        {key, "sampler", kH3Sampler}, {key, "shift_video", kH3ShiftVideo},                    \
        {key, "shift_audio", kH3ShiftAudio}, {key, "lora_strength", kH3LoraStrength},         \
        {key, "crf", kH3Crf}, {key, "guide_frame", kH3GuideFrame},                            \
        {key, "guide_audio_frame", kH3GuideAudioFrame}

// Rows use current type keys, and the lookup does not go through the legacy aliases, so a row
// under an old key such as "flux:latent.sample" would not serve the current node. Defaults and
// limits are quoted as plain words with nothing tying them to the schemas, so a changed default
// needs its text changed too. The frame rules can be checked by hand: 121 is 8×15+1, an overlap of
// 17 is 8×2+1, and three chained segments last about 3 × (121 − 17) / 24 = 13 seconds.
const std::vector<SharedDescription> kTable = {
    {"prompt:text.optimize", "mode", "成片用途：t2v=纯文生视频，i2v=有首帧（多写运镜），av=带声，av_i2v=首帧+带声；决定这次优化会给哪些槽位（镜头/动作/声音）留位置"},
    {"prompt:text.optimize", "negative", "反向提示词（中文）：写不想出现的内容，如模糊、变形、多余手指；留空则只用默认反向词"},
    {"prompt:text.optimize", "seed", "随机种子：同一段中文 + 同种子可复现同一版英文提示词；默认 42，想换写法就改一个数"},
    {"prompt:image.optimize", "negative", "反向提示词（中文）：写生图时要避开的内容，如水印、畸形手；留空则用默认反向词"},
    {"prompt:image.optimize", "seed", "随机种子：固定后同一输入得到同一版英文提示词；默认 42，换数可换一种译法"},
    {"prompt:storyboard", "text", "一句话剧情（中文）：写清人物、场景和动作，如「女孩在雨中回头」；接了文本端口时以端口为准"},
    {"prompt:storyboard", "seed", "随机种子：同一剧情 + 同种子可复现同一套分镜；默认 42，想要别的分镜就换一个数"},
    {"prompt:edit.optimize", "negative", "反向提示词（中文）：改图时不希望出现的变化，如改脸、换衣服；可留空"},
    {"prompt:edit.optimize", "seed", "随机种子：同一编辑要求 + 同种子得到同一句英文指令；默认 42"},
    {"transcribe:audio.transcribe", "language", "语言代码：zh / en / ja …；留空=自动判断（短音频容易判错，建议显式写）"},
    {"flux:image.local_edit", "prompt", "编辑指令：一句话说明涂白区域要改成什么，如「把衣服换成红色」；接了端口时以端口为准"},
    {"flux:image.local_edit", "mask", "蒙版图片路径：白色=重画、黑色=保留；用卡片上的「画蒙版…」画完会自动填进来"},
    {"flux:image.local_edit", "padding", "上下文外扩（像素）：蒙版外再多取这么宽一起重画；默认 64，小块改动可用 32–128"},
    {"flux:image.local_edit", "feather", "边缘羽化（像素）：重画区与原图的过渡宽度；默认 6，接缝明显时调到 8–16"},
    {"flux:image.local_edit", "steps", "采样步数：默认 28；20–40 之间越多越细但越慢"},
    {"flux:image.local_edit", "denoise", "重绘幅度：默认 0.6，越接近 1 改得越多；只想微调颜色用 0.3–0.5"},
    {"flux:image.local_edit", "seed", "随机种子：同图同蒙版同种子可复现；不满意就换一个数重跑"},
    {"cond:cond.text_encode", "model", "后端模型族：flux=FLUX 系列，sd15=Stable Diffusion 1.5；一条链上的编码/采样/解码必须选同一个"},
    {"cond:cond.text_encode", "prompt", "提示词：文本端口没接线时用这里；FLUX 适合英文长句，SD1.5 适合逗号分隔的短词"},
    {"cond:cond.text_encode", "negative", "反向提示词：文本端口没接线时用这里；FLUX 默认不生效（要 true_cfg > 1）"},
    {"latent:latent.empty", "model", "后端模型族：flux=16 通道 latent，sd15=4 通道；必须与后面的采样、解码选同一个"},
    {"latent:latent.empty", "width", "宽（像素）：FLUX 常用 1024，SD1.5 常用 512；建议取 64 的倍数"},
    {"latent:latent.empty", "height", "高（像素）：FLUX 常用 1024，SD1.5 常用 512；建议取 64 的倍数"},
    {"latent:latent.empty", "seed", "随机种子：决定初始噪声；同种子+同参数出同一张图，默认 42"},
    {"latent:latent.encode", "model", "后端模型族：flux / sd15；必须与采样器、解码器一致，否则 latent 通道数对不上"},
    {"latent:latent.sample", "model", "后端模型族：flux / sd15；决定加载哪套主模型，须与编码、解码节点一致"},
    {"latent:latent.sample", "steps", "采样步数：FLUX 常 28–40（配加速 LoRA 可 4–8），SD1.5 常 20–30"},
    {"latent:latent.sample", "guidance", "引导强度（CFG）：越大越贴提示词但越僵；FLUX 常用 3.5–4.5，SD1.5 常用 7 左右"},
    {"latent:latent.sample", "denoise", "重绘幅度：1.0=从纯噪声重新生成；接图生图时 0.3–0.7 表示保留多少原图"},
    {"latent:latent.sample", "seed", "随机种子：同条件同种子可复现同一张图；默认 42，换数可换构图"},
    {"latent:latent.decode", "model", "后端模型族：flux / sd15；必须与采样节点一致，否则解码出来是雪花"},
    {"latent:latent.inpaint", "mask", "蒙版图片路径：白色=重画、黑色=保留；可在卡片上用蒙版画笔绘制"},
    {"latent:latent.inpaint", "steps", "采样步数：默认 28；蒙版区较小时 20 左右即可"},
    {"latent:latent.inpaint", "guidance", "引导强度（CFG）：默认 4.0；有 Fill 权重时内部固定为 30，此值不生效"},
    {"latent:latent.inpaint", "denoise", "重绘幅度：1.0=蒙版区完全重画；0.5–0.8 会借原图当起点保住姿态"},
    {"latent:latent.inpaint", "seed", "随机种子：同图同蒙版同种子可复现；改得不满意就换一个数"},
    {"latent:kontext.sample", "steps", "采样步数：Kontext 默认 28，20–30 足够；步数越多越慢"},
    {"latent:kontext.sample", "guidance", "引导强度：Kontext 默认 2.5，比普通 FLUX 低，别按 4 给"},
    {"latent:kontext.sample", "true_cfg", "真 CFG：>1 才真正启用反向提示词；1.0=关闭（更快，但反向词无效）"},
    {"latent:kontext.sample", "seed", "随机种子：同一参考图+同指令+同种子可复现；默认 42"},
    {"qwen:image.edit", "width", "输出宽（像素）：默认 720；竖图常用 720×1280，横图把宽高对调"},
    {"qwen:image.edit", "height", "输出高（像素）：默认 1280；与宽一起决定画幅和显存占用"},
    {"qwen:image.edit", "lora", "加速 LoRA 文件名：默认 4 步 Lightning；留空=关闭加速，步数要相应调大"},
    {"qwen:image.edit", "lora_scale", "LoRA 强度：默认 1.0；常在 0.5–1.0 之间调，过大画面易过饱和"},
    {"qwen:image.edit", "steps", "采样步数：配 4 步加速 LoRA 时保持 4；关掉 LoRA 后常用 20–40"},
    {"qwen:image.edit", "guidance", "引导强度：配加速 LoRA 时保持 1.0；关掉 LoRA 后常用 2.5–4"},
    {"qwen:image.edit", "negative", "反向提示词：写不希望出现的内容；引导强度为 1.0 时基本不生效"},
    {"qwen:image.edit", "seed", "随机种子：同参考图+同指令+同种子可复现；默认 42，换数换一版"},
    {"pulid:pulid.sample", "steps", "采样步数：默认 40，与普通 FLUX 采样一致；想快可降到 28"},
    {"pulid:pulid.sample", "guidance", "引导强度：默认 4.0，FLUX 常用 3.5–4.5；过高画面发僵"},
    {"pulid:pulid.sample", "id_weight", "锁脸强度：默认 0.8；越大越像参考脸但表情越僵，常用 0.6–1.0"},
    {"pulid:pulid.sample", "seed", "随机种子：同一身份向量配不同种子可批量出不同构图；默认 42"},
    {"redux:redux.encode", "downsample", "下采样倍数：1=最贴参考图（锁最死），默认 3，越大越自由；常用 1–5"},
    {"redux:redux.encode", "weight", "参考强度：默认 0.8；越大越像参考图的整体人设，调小则更听提示词"},
    {"image:image.upscale", "scale", "放大倍数：先 4× 超分再缩到这个倍数；默认 2.0，常用 1.5–4"},
    {"image:image.upscale", "tile", "分块尺寸（像素）：越大越快越吃显存；0=自动，爆显存就降到 128/256"},
    {"image:image.sheet", "width", "设定板宽（像素）：默认 1536；上排四格平分这个宽度"},
    {"image:image.sheet", "height", "设定板高（像素）：默认 896；上下两排按比例分这个高度"},
    {"image:image.sheet", "gap", "格间距（像素）：格子之间的留白，默认 16；取格节点要填同一个值"},
    {"image:image.sheet", "background", "留白与空位的底色（十六进制，如 #000000）"},
    {"image:image.cell", "cell", "取第几格：1–4 是上排从左到右，5–6 是下排（对应默认 4+2 布局）"},
    {"image:image.cell", "pad", "裁边余量（像素）：裁掉黑边后四周保留的边距；默认 8"},
    {"image:image.cell", "gap", "格间距（像素）：须与拼设定板时一致；默认 16"},
    {"image:image.cell", "cols_top", "上排格数：默认 4（四个全身视图）；须与设定板布局一致"},
    {"image:image.cell", "cols_bottom", "下排格数：默认 2（两个脸部特写）；须与设定板布局一致"},
    {"ltx2:video.t2v", "width", "输出宽（像素）：默认 768（竖屏），须为 32 的倍数；越大越吃显存"},
    {"ltx2:video.t2v", "height", "输出高（像素）：默认 1152（竖屏），须为 32 的倍数；横屏把宽高对调"},
    {"ltx2:video.t2v", "frames", "帧数：必须是 8k+1（9/17/25/…/121），否则会被取整到最近合法值"},
    {"ltx2:video.t2v", "steps", "采样步数：蒸馏模型默认 8；加步数提升有限，耗时成倍增加"},
    {"ltx2:video.t2v", "guidance", "引导强度（CFG）：蒸馏模型保持 1.0；调高容易过曝、闪烁"},
    {"ltx2:video.t2v", "strength", "首帧锚定强度：0–1，默认 0.6；越大越贴首帧，越小动作越自由"},
    {"ltx2:video.t2v", "loras", kLtxLoras},
    VX_H3_ROWS("h3:video.av.t2v"),
    VX_H3_ROWS("h3:video.av.i2v"),
    VX_H3_ROWS("h3:video.av.ref2v"),
    {"h3:video.av.ref2v", "ref_video_mute", "勾上=只把参考视频当画面线索，不用它的原声当 <Audio n> 参考（默认会用）"},
    {"ltx2:video.chain", "frames", "每段帧数：必须 8k+1（默认 121 ≈ 5 秒 @24fps）"},
    {"ltx2:video.chain", "segments", "串联段数：总时长 ≈ 段数 × (每段帧数 − 衔接帧) ÷ 24 秒"},
    {"ltx2:video.chain", "motion_tail", "相邻段的重叠帧：必须是 1+8k（默认 17）；越大衔接越顺，但总时长会缩短"},
    {"ltx2:video.chain", "width", kLtxWidth},
    {"ltx2:video.chain", "height", kLtxHeight},
    {"ltx2:video.chain", "steps", "每段采样步数：蒸馏模型默认 8；段数越多，步数对总耗时的影响越大"},
    {"ltx2:ltx.denoise", "width", kLtxWidth},
    {"ltx2:ltx.denoise", "height", kLtxHeight},
    {"ltx2:ltx.denoise", "frames", "帧数：须为 8k+1（默认 121 ≈ 5 秒 @24fps）；帧数越多越吃显存"},
    {"ltx2:ltx.denoise", "steps", "采样步数：蒸馏模型默认 8；与卡片版文生视频取同一口径"},
    {"ltx2:ltx.denoise", "guidance", "引导强度（CFG）：默认 1.0；蒸馏模型调高容易画面过曝"},
    {"ltx2:ltx.denoise", "strength", "首帧锚定强度：0–1，默认 0.6；只在接了首帧时生效"},
    {"ltx2:ltx.denoise", "loras", kLtxLoras},
    {"ltx2:ltx.denoise", "seed", "随机种子：-1=每次随机；固定后同参数可复现同一份 latent"},
    {"ltx2:ltx.encode", "fps", "帧率：封装 MP4 用的帧率，默认 24；须与采样时一致，否则音画不同步"},
    {"tts:tts.synthesize", "model", "TTS 后端：cosyvoice3（训练音色稳）或 indextts（零样本克隆，情绪更强、更吃参考音频）"},
    {"tts:tts.synthesize", "voice", "训练音色名（音色库里的名字）：填了就不再用参考音频端口的声音"},
    {"tts:tts.synthesize", "prompt_text", "参考文本：参考音频里说的话，须逐字一致；填错会让音色跑偏或吞字"},
    {"tts:tts.synthesize", "lang", "语言代码（仅 IndexTTS）：zh / en / ja 等，默认 zh；CosyVoice3 不看它"},
    {"cosyvoice3:cv.token_gen", "prompt_text", "参考文本：参考音频的逐字稿，须与音频一致；写错会拖累音色还原"},
    {"indextts:it.ref_feat", "emo_alpha", "情绪强度：0–1，默认 1.0；接了情绪音频才生效，调小情绪更克制"},
    {"indextts:it.token_gen", "lang", "语言代码：zh / en / ja 等，默认 zh；与要朗读的文本保持一致"},
    {"indextts:it.token_gen", "max_text_tokens_per_segment", "每段最大文本 token：长文按此切段，默认 120；调小更稳但段间停顿变多"},
    {"indextts:it.token_gen", "max_mel_tokens", "最大梅尔 token：每段生成的上限，默认 1500；句尾被截断时调大"},
    {"indextts:it.token_gen", "temperature", "温度：默认 0.8；越高越有变化也越容易读错，常用 0.6–1.0"},
    {"indextts:it.token_gen", "top_p", "top_p 采样：默认 0.8；只在累计概率这么多的候选里抽，越小越保守"},
    {"indextts:it.token_gen", "top_k", "top_k 采样：默认 30；每步只在前 k 个候选里抽，越小越稳"},
    {"indextts:it.token_gen", "repetition_penalty", "重复惩罚：默认 10.0；出现重复字或卡顿循环时可调大"},
    {"indextts:it.token_gen", "seed", "随机种子：-1=每次随机；固定它可复现同一段朗读"},
    {"lipsync:video.lipsync", "model", "口型后端：musetalk（快、稳）或 latentsync（更贴音频、更慢）"},
    {"lipsync:video.lipsync", "fps", "输出帧率：视频会先转成这个帧率再逐帧对口型，25 是默认"},
    {"musetalk:lip.audio_features", "fps", "帧率：按这个视频帧率对齐音频特征，默认 25；须与对齐、合成节点一致"},
    {"musetalk:lip.face_align", "fps", kFaceAlignFps},
    {"musetalk:lip.face_align", "extra_margin", "下巴外扩（像素）：人脸框向下多取的高度，默认 10；下巴被切时调大"},
    {"musetalk:lip.face_align", "bbox_smooth", "人脸框平滑：0–1，默认 0.8；越大框越稳，但跟不上快速转头"},
    {"musetalk:lip.composite", "fps", "帧率：成品 MP4 的帧率，默认 25；须与前面几步一致，否则音画错位"},
    {"musetalk:lip.composite", "expand", "贴回外扩：人脸区贴回时放大的倍数，默认 1.5；接缝明显时调大"},
    {"musetalk:lip.composite", "parsing_mode", "贴回方式：jaw=只重绘下颌与嘴（默认，边界最自然）；raw=整块解析区，改动更猛"},
    {"latentsync:ls.audio_features", "fps", "帧率：按这个帧率切音频特征，默认 25；须与 LatentSync 其他步骤一致"},
    {"latentsync:ls.face_align", "fps", kFaceAlignFps},
    {"latentsync:ls.denoise", "steps", "采样步数：默认 20；调大口型更细但更慢，常用 20–30"},
    {"latentsync:ls.denoise", "guidance", "引导强度：默认 1.5；越大越贴音频但画面可能发硬，常用 1–2"},
    {"latentsync:ls.denoise", "overlap", "窗口重叠帧：相邻推理窗口的重叠，默认 4；越大衔接越顺也越慢"},
    {"latentsync:ls.denoise", "deepcache", "DeepCache 加速：默认开启，约快一倍、画质略降；追求细节可关闭"},
    {"latentsync:ls.restore", "fps", "帧率：成品 MP4 的帧率，默认 25；须与对齐时的帧率一致"},
    {"latentsync:ls.restore", "blur", "贴回羽化：人脸边缘的过渡宽度，默认 0.5；边界生硬时调大"},
    {"latentsync:ls.restore", "sharpen", "锐化强度：补偿 VAE 带来的软化，默认 0.4；0=不锐化"},
    {"liveportrait:lp.motion", "fps", "抽帧帧率：0=按原视频帧率逐帧处理"},
    {"liveportrait:lp.motion", "max_frames", "最多处理帧数：0=不限；调小可以先快速看效果，确认后再全量跑"},
    {"core:image", "path", kLoaderPath},
    {"core:video", "path", kLoaderPath},
    {"core:audio", "path", kLoaderPath},
    {"train:dataset.frames", "fps", "每秒抽帧：默认 1.0；动作多的视频可调到 2–4，帧越多训练越慢"},
    {"train:dataset.frames", "size", "长边尺寸（256–768）：训练分辨率，越大越慢越吃显存"},
    {"train:dataset.frames", "caption", "Caption 模板：每张图的同名描述，可写触发词；留空用默认模板"},
    {"train:dataset.frames", "out_dir", kDatasetOutDir},
    {"train:dataset.voice", "name", "数据集名：用于命名输出文件夹；留空按时间自动命名"},
    {"train:dataset.voice", "min_seg_sec", "最短分段（秒）：短于此的句子会被合并或丢弃；默认 1.0"},
    {"train:dataset.voice", "out_dir", kDatasetOutDir},
    {"train:voice.train", "name", "音色名称：之后在 TTS 卡片「训练音色」里按这个名字选；重名会直接拒绝"},
    {"train:voice.train", "steps", "训练步数：默认 30；数据少时 20–50 即可，过多容易过拟合"},
    {"train:voice.train", "lr", "学习率：默认 0.0001；训练发散或音色失真时调小到 0.00005"},
    {"train:voice.train", "seed", kTrainSeed},
    {"train:voice.train", "cond", "cond 前缀：1=训练时带条件前缀（中文音色推荐），0=不带；必须与推理端保持一致"},
    {"train:indextts.train", "name", "音色名称：训练完在语音合成里按这个名字选；重名会直接拒绝"},
    {"train:indextts.train", "epochs", "训练轮数：默认 15；数据不足 10 分钟时 10–20 轮即可"},
    {"train:indextts.train", "lr", "学习率：默认 0.00005；loss 不降可略调大，发散则调小"},
    {"train:indextts.train", "lora_r", "LoRA rank：默认 16；越大可学的细节越多，显存和过拟合风险也越大"},
    {"train:indextts.train", "lora_alpha", "LoRA alpha：缩放系数，默认 32.0；通常取 rank 的 2 倍"},
    {"train:indextts.train", "text_weight", "文本损失权重：默认 0.1；发音不准时可适当调大"},
    {"train:indextts.train", "val_ratio", "验证集比例：0–0.5，默认 0.1；数据很少时可调到 0.05"},
    {"train:indextts.train", "seed", kTrainSeed},
    {"train:lora.train", "out_path", "输出权重路径：留空写到 character/lora/role.safetensors"},
    {"train:lora.train", "steps", "训练步数：默认 200；20 张图左右建议 200–500，过多会过拟合"},
    {"train:lora.train", "lr", "学习率：默认 0.0001；画面崩坏时调小，学不像时可略调大"},
    {"train:lora.train", "size", "训练边长（256–1024）：越大越像越慢越吃显存"},
    {"train:lora.train", "seed", kTrainSeed},
    {"voice:library.save", "name", "音色名称：存入音色库的名字；之后在语音合成里按它选"},
    {"voice:library.save", "text", "参考文本：参考音频里说的话，须逐字一致；决定克隆效果"},
    {"voice:library.save", "set_default", "设为默认音色：勾上后语音合成不选音色时就用它；默认不勾"},
};

#undef VX_H3_ROWS

// Covers the code points with Unicode's White_Space property, not just the ASCII blanks. U+3000,
// the full-width space common in Chinese text, is among them, so a description made only of those
// counts as blank. Zero-width characters such as U+200B are not, and count as visible.
bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point of a valid sequence of `len` bytes.
char32_t decode(const unsigned char* s, size_t len) {
    // Needed as a separate case: the mask below would be 0x3F for one byte and would cut "A"
    // (0x41) down to 0x01.
    if (len == 1) return s[0];
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four. For E3 80 80 the lead gives 3, and two rounds of shifting in six zero bits
    // give 0x3000, the full-width space.
    char32_t c = s[0] & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i) c = (c << 6) | (s[i] & 0x3F);
    return c;
}

}  // namespace

// Stops with true at the first character that is not white space, so ordinary text is settled at
// once and only a blank text is read to its end. An empty text gives false.
bool has_visible_text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        // ASCII bytes skip the sequence check. For the others the number of bytes left goes along,
        // so that a sequence cut off at the end of the text can be told from a whole one; a length
        // of 0 stands for an invalid sequence and must be handled before decode, which expects a
        // valid one.
        size_t len = p[i] < 0x80 ? 1 : utf8::sequence_length(p + i, n - i);
        if (len == 0) return true;  // an invalid byte is not white space
        if (!is_white(decode(p + i, len))) return true;
        // The length is at least 1 here, so the loop moves on each time and stays on character
        // boundaries.
        i += len;
    }
    return false;
}

// Hands out the one table by reference, without a copy. The vector is filled during static
// initialisation, so code that runs in another file's static initialisers cannot count on its
// rows.
const std::vector<SharedDescription>& shared_param_descriptions() { return kTable; }

// Gives nothing for an unknown pair, which fill_param_descriptions takes as "leave the schema as
// it is". The scan is linear, which suits a pass that runs over the catalogue rather than a lookup
// in a busy loop.
std::optional<std::string_view> shared_param_description(std::string_view type_key, std::string_view param) {
    // Both parts must match, since names such as "seed" and "steps" occur under many types with
    // different texts. If a pair were entered twice, the earlier row would win and the later one
    // would have no effect.
    for (const auto& row : kTable)
        if (row.type_key == type_key && row.param == param) return row.text;
    return std::nullopt;
}

// Changes the records in place. A second run changes nothing, because a text filled in by the
// first run counts as visible in the next. A parameter with neither a description of its own nor a
// table row stays without one, and no error is raised.
void fill_param_descriptions(std::vector<records::NodeType>& types) {
    for (auto& t : types) {
        if (!t.params.is_object()) continue;
        auto props = t.params.find("properties");
        // A type without a "properties" object has nothing to describe and is passed over; the
        // remaining types are still filled.
        if (props == t.params.end() || !props->is_object()) continue;
        // The binding refers to the schema inside the record, so writing to prop edits the type
        // itself. Adding a member to prop does not disturb this loop, which runs over the object
        // that contains it.
        for (auto& [name, prop] : props->items()) {
            // JSON Schema also allows a bare true or false as a property's schema; setting a
            // member on such a value would throw.
            if (!prop.is_object()) continue;
            auto d = prop.find("description");
            // A description that is missing, not a string, empty or made only of white space is
            // open to replacement; any visible character protects it.
            if (d != prop.end() && d->is_string() && has_visible_text(d->get_ref<const std::string&>())) continue;
            auto text = shared_param_description(t.key, name);
            if (!text) continue;
            prop["description"] = std::string(*text);  // in place when present, else appended
        }
    }
}

}  // namespace vx::catalog
