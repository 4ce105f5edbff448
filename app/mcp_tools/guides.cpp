// The guide texts and the vexlume_get_guide arm (vx/mcp/tools/guides.h). The
// numbers the guides state are the program's own limits; change them here
// together with the limits.
#include "vx/mcp/tools/guides.h"

#include "vx/mcp/tools/args.h"
#include "vx/mcp/tools/tools_messages.h"
#include "vx/paths.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vx::mcp::tools {

namespace {

// The default guide: get_guide_tool answers with it when no topic is given, so it works as the
// entry page and sends the reader on to "ltx" and "h3". Those two words are lookup keys, so they
// must stay spelled as in kGuideTopics. The raw string keeps quotes, backslashes and line breaks
// as typed, and ends only at a closing parenthesis followed by md and a quote.
constexpr std::string_view kPromptGuide = R"md(# 提示词规则总览

## 两条路，选一条
- 直接给视频节点写英文提示词：下面所有规则都由你自己负责。
- 用提示词优化节点 "prompt:text.optimize"：输入中文，worker 按官方格式写出英文；运行后卡片按类别拆开结果，可以逐项修改。

## 模式决定输出格式和下游节点
- "t2v" -> "video"：LTX-2 文生视频，写完整场景。
- "i2v" -> "video_motion"：LTX-2 首帧驱动，只写动作和镜头。
- "av" -> "video_av"：MiniMax H3 有声文生视频，三个字段。
- "av_i2v" -> "video_motion_av"：MiniMax H3 首帧有声，三个字段加首帧前缀。

## 两个模型都要守的硬规则
- 景别（特写/近景/中景/全景/俯拍/仰拍）和运镜（推/拉/摇/移/跟/环绕）分开写：景别是框进多少，运镜是镜头怎么动；特写永远不是运镜。
- 台词在中文原文里用「」或双引号括起来，worker 原样取出、保留原语言；没括起来的台词会被当成描述，出来的是随机人声。
- 有首帧（i2v、av_i2v）时不要再描述人物长相和场景，首帧已经给了，只写变化。

## 往下读
- 主题 "ltx"：LTX-2 的六个要素。
- 主题 "h3"：H3 的三个字段和语法。
)md";

// Read through topic "ltx". The example has to obey the rules above it: its six sentences fall
// inside the stated 4 to 8, open with the shot size and close with the camera move and the sound.
// Check it again whenever a rule changes.
constexpr std::string_view kLtxGuide = R"md(# LTX-2 提示词（官方 Prompting Guide）

## 形式
- 一段连贯的自然语言，动词用现在时，动作按时间顺序，4 到 8 句。
- 不要标签串：别的视频模型那种逗号标签写法在这里效果更差。

## 六个要素（按顺序）
1. 景别或电影术语。
2. 场景：光线、色彩、质感、氛围。
3. 动作：现在时，按时间顺序，4 到 8 句。
4. 人物：年龄、发型、服装、特征；情绪写成身体表现，不直接写情绪词。
5. 运镜：相对主体来描述镜头怎么动。
6. 声音：台词放在引号里，可以注明语言或口音。

## 示例
A medium shot of a young woman sitting at a wooden desk by the window. Warm morning sunlight falls across her notebook and lights up the dust in the air. She picks up a pen, pauses, and starts writing with small quick strokes. Her shoulders relax as she leans closer to the page. The camera slowly pushes in toward her face. The room is quiet except for birdsong outside.

## 不要
- 不要逗号堆砌质量词，它们约束不了扩散模型。
- 不要把景别写进运镜。
- 有首帧时不要再描述长相和场景，只写会变的东西：动作、镜头、光线。
)md";

// Read through topic "h3". The example shows each rule once, so the two change together: the
// second shot carries a time offset, the spoken line sits in the tagged form with its language,
// the soundscape holds no speech, and absent music is written as N/A.
constexpr std::string_view kH3Guide = R"md(# MiniMax H3 提示词（官方 Video Prompt Writing Guide）

## H3 要的是剧本，不是描述
固定三个字段，值用英文：
- "integrated_multimodal_description:"
- "overall_soundscape:"
- "non_diegetic_music:"

## 规则
- 每个镜头标 "[Shot 1]"、"[Shot 2]" 等；从第二个镜头起带时间偏移，如 "[Shot 2] At 00:03.500, ..."。
- 运镜写成类型 + 幅度 + 速度："The camera pushes in with small amplitude at slow speed"。
- 说话人用固定编号 "(S1)"、"(S2)"。
- 台词原样放进 "<d>[Chinese] …</d>"，语言标签写台词的实际语言。
- overall_soundscape 只写环境声和物理声，绝不写台词；静音写 "N/A"。
- non_diegetic_music 只写观众听到的配乐（乐器、速度、力度）；没有配乐写 "N/A"。

## 示例
integrated_multimodal_description: [Shot 1] A woman in a beige trench coat stands on a rainy street at night and opens a black umbrella. [Shot 2] At 00:03.000, medium close-up, the camera pushes in with small amplitude at slow speed; (S1) looks up and says <d>[Chinese] 雨终于下了。</d>
overall_soundscape: steady rain on the pavement, footsteps in shallow puddles
non_diegetic_music: N/A
)md";

// Read through topic "usage". Agents copy tool names, argument keys and state values from here, so
// renaming one in the program means editing this text too. The 6 MB upload limit is
// kInlineUploadBytes: 6291456 / 1048576 = 6. The text is returned as it stands and never used as a
// format string, so braces need no doubling.
constexpr std::string_view kUsageGuide = R"md(# 节点与模型使用方法

## 写提示词
- "prompt:text.optimize" 有四种模式（t2v、i2v、av、av_i2v）：中文进，英文出；它的 "text" 输出接视频节点的 prompt，"negative" 接 negative。
- "prompt:image.optimize" 写图片关键词，"prompt:edit.optimize" 写修图指令，"prompt:storyboard" 写多镜头分镜。
- 有首帧时把图片接到视频节点的首帧输入（端口名看 vexlume_list_node_types），提示词只写动作。

## 模型
- 先用 vexlume_list_models 查是否就绪；节点的 schema 列出它需要的模型。
- LTX-2 和 H3 的提示词格式不能共用。

## 通过 MCP 跑一张图
1. vexlume_list_node_types 列出节点类型，可以用前缀缩小范围，如 "prompt:"、"ltx:"、"h3:"。
2. vexlume_validate_graph 校验，ok 为 true 才提交（warning 不拦）。
3. 用 vexlume_run_graph 或 vexlume_run_template 运行：模板 id 见 vexlume_list_templates，params 按节点 id 覆盖，只改给出的键。
4. 提交只返回任务号：立刻开始每 1–2 秒调用 vexlume_run_status（state、progress 0..1、currentNode、message）。
5. state=done 后从 artifacts[].url 下载（路径是 "/artifacts/" 加运行 id 和文件名，支持 Range）。

## 断线重连与重试
- 传 requestId（任意稳定文本）：同一 requestId 只建一个任务，服务返回第一次的 taskId 并带 deduplicated=true，不再占第二个队列位置。
- 真要再跑一次就换一个 requestId（refresh=true 代替不了它）。
- requestId 有效 24 小时，和 MCP 产物保留的时间一样；不带 requestId 的每次提交都是新任务。
- requestId 由本机所有 agent 共用：不同 agent 用了同一个 requestId 会拿到同一个任务，请在里面带上自己的名字。

## 调不动先自查
- vexlume_recent_calls 列出最近 200 次调用（工具、耗时、成败、参数键、第一行错误），only_failed=true 只看失败的。
- 它只记参数的键，从不记参数的值。

## 状态与重启
- state 只有五个值：pending、running、done、failed、cancelled，更细的原因看 detail。
- 状态在程序重启后仍在，用同一个 execution_id 查。
- 中途被杀的运行以 failed 结束、detail 为 interrupted，不会续跑：重新提交，已完成的节点走缓存。
- 提交时就失败（校验、缺模型）也是 failed，detail 为 failed_to_start，原因在 error.message。

## 缓存与上传
- 参数不变就命中缓存，refresh=true 重新抽卡。
- 本地图片和音频用 vexlume_upload_file（最大 6 MB）或 HTTP POST "/files" 上传，返回的 path 原样使用。
- 上传的文件 24 小时后删除，除非有保存的工作流引用它。

## 产物保存
- 在工作台启动的运行，产物留在流程输出目录下该运行的 "artifacts" 文件夹。
- 通过 MCP 启动的运行是临时的（在流程输出目录的 ".tmp" 下），24 小时后删除：artifacts[].url 用来及时下载，不是用来存放。
- 提示词卡片的产物带着槽位；改一个槽位会按同样的规则重新拼句；通过 MCP 时直接覆盖节点的 text 参数即可。

## 工作流资产与环境（与界面同一套命令）
- 保存、打开、列出、重命名、删除保存的工作流（同名保存会覆盖）。
- 导出和导入工作流包（".vxlflow"，带插件和模型声明；导入只往模型清单里加条目，不下载任何东西）。
- vexlume_check_graph 在校验之外再查插件和模型。
- 后台下载模型用 vexlume_download_model，就绪看 vexlume_list_models，进度看 vexlume_list_downloads，停止用 vexlume_cancel_download；插件同理（vexlume_install_plugin、vexlume_cancel_install）。
- 硬件与服务：vexlume_get_hardware、vexlume_list_services；停 worker（vexlume_stop_service，它正在跑的节点会失败）和结束残留进程（vexlume_kill_process，危险）。
- vexlume_clear_queue 只清还没开始的运行。
- 队列规则：一块 GPU 串行跑；MCP 运行最多 16 个排队，手动运行最多 32 个，MCP 运行排在手动运行之后；队列满时 vexlume_run_graph 立刻失败、不给任务号（看 vexlume_list_queue，稍后再试）；排队等满 60 分钟的运行会被取消。
- 正确的节奏：提交、轮询、取回，再提交下一个，同时在跑的保持 1 到 2 个。
- 素材库：vexlume_list_workspace、vexlume_scan_workspace、vexlume_import_assets、vexlume_delete_asset、vexlume_workspace_path。
- 媒体工具：vexlume_probe_video 探测，vexlume_analyze_frame 分析画面，vexlume_render_prompt 不调模型地重新拼提示词。
- 字幕链是异步的：先 vexlume_extract_audio，再 vexlume_transcribe，两步都用 vexlume_media_status 轮询；result.path 是本机路径，别的机器用 result.url；vexlume_preview_proxy 同理。
- 选节点类型看 "ready" 和 "missing_models"（downloadable 为 false 表示权重要手动放）。
- agent 的运行在用户的队列里显示为 "MCP · " 加 label，但不会出现在用户的画布上。
- 反馈：vexlume_submit_feedback 发帖，vexlume_get_feedback 读回复，vexlume_list_feedback 列出，带 thread_id 接着同一串说。
- LLM 设置：vexlume_get_settings 只显示密钥的后四位，vexlume_set_llm_settings 只改给出的项。
)md";

}  // namespace

// Matches the topic by position in kGuideTopics. The view returned points into a string literal,
// so it stays valid for the life of the program.
std::optional<std::string_view> guide_document(std::string_view topic) {
    // Must keep the order and length of kGuideTopics, since the index found there is used here:
    // "h3" is at index 2 and gives kH3Guide. A new topic needs an entry in both arrays.
    constexpr std::array<std::string_view, 4> docs = {kPromptGuide, kLtxGuide, kH3Guide, kUsageGuide};
    for (std::size_t i = 0; i < kGuideTopics.size(); ++i)
        if (kGuideTopics[i] == topic) return docs[i];
    // An empty topic ends here too, as it equals none of the names.
    return std::nullopt;
}

ToolOutcome get_guide_tool(const vx::Json& args, ToolContext&) {
    // A missing topic or one that is not a string becomes "prompt"; an empty string counts as
    // given and is refused below.
    const std::string given = opt_string(args, "topic").value_or("prompt");
    // Surrounding white space is forgiven, letter case is not: " ltx " finds its guide, "LTX" does
    // not.
    const std::string topic(paths::trim_white_space(given));
    auto doc = guide_document(topic);
    // The refusal names the trimmed topic and lists the valid ones, as in prompt、ltx、h3、usage, so
    // an agent can correct its call without another lookup.
    if (!doc) return std::unexpected(fmt::format(msg::kUnknownGuide, topic, fmt::join(kGuideTopics, msg::kListJoin)));
    // The topic sent back is the one used, which tells a caller that gave none that it received
    // "prompt".
    return vx::Json{{"topic", topic}, {"text", std::string(*doc)}};
}

}  // namespace vx::mcp::tools
