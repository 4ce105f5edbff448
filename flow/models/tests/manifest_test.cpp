// The manifest reader and its checks, the built-in manifest's content, and
// the assembly of the manifest in use from plugins and the supplementary
// manifest of a temporary data home.
#include "models_test_util.h"
#include "vx/models/manifest.h"
#include "vx/models/models_messages.h"
#include "vx/models/readiness.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vx::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fixed text before the placeholder. The tests compare against it so that they need not pin
// the reader's own wording of a JSON error.
std::string parse_prefix() {
    std::string t{msg::kManifestParseFailed};
    return t.substr(0, t.find("{}"));
}

// Order matters beyond this list: the text test further down walks its rows by index, and the
// merge test expects the first added model at index 22, right behind these.
TEST(ModelManifest, BuiltinHasTheTwentyTwoModelsInOrder) {
    auto catalog = parse_model_catalog(builtin_manifest_text());
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->version, 1u);
    std::vector<std::string> ids;
    for (auto& e : catalog->models) ids.push_back(e.id);
    EXPECT_THAT(ids, ElementsAre("flux-dev-gguf", "flux-fill-gguf", "flux-kontext-gguf", "flux-text-encoders",
                                 "flux-vae", "qwen-image-edit", "pulid-flux", "flux-redux", "realesrgan-x4",
                                 "sd15", "flux-tokenizers", "prompt-llm", "transcribe-paraformer",
                                 "transcribe-punct", "ltx2-25", "cosyvoice3", "indextts25", "musetalk",
                                 "latentsync", "liveportrait", "h3", "h3-ref2va"));
}

// Ten chosen entries, looked up by id, so the rows need not follow the manifest's order. The
// numbers are literals, so a change of the built-in text has to be repeated here.
TEST(ModelManifest, BuiltinEntriesMatchTheTable) {
    auto catalog = parse_model_catalog(builtin_manifest_text());
    ASSERT_TRUE(catalog);
    struct Row {
        const char* id;
        const char* title;
        uint64_t size_mb, vram_mb;
        size_t files;
        const char* first_target;
        // Whether the entry has a manual text and whether it has any sources. The two are
        // independent: "h3-ref2va" has both.
        bool manual, sources;
    };
    const Row rows[] = {
        {"flux-dev-gguf", "FLUX.1-dev（Q6_K 量化）", 9400, 9180, 1, "flux/flux1-dev-Q6_K.gguf", false, true},
        {"flux-text-encoders", "FLUX 文本编码器（T5-XXL + CLIP-L）", 9569, 9120, 2,
         "text_encoders/t5xxl_fp16.safetensors", false, true},
        {"qwen-image-edit", "Qwen-Image-Edit-2511（Q4_K_M · 指令改图 / 身份保持）", 29507, 12288, 8,
         "qwen-image-edit/qwen-image-edit-2511-Q4_K_M.gguf", false, true},
        {"pulid-flux", "PuLID-FLUX 身份锁脸（EVA-CLIP + IDFormer + 人脸检测）", 0, 2900, 4,
         "shared/pulid/EVA02_CLIP_L_336_psz14_s6B.pt", true, false},
        {"sd15", "Stable Diffusion 1.5（fp16 · diffusers 布局）", 2036, 6144, 13, "sd15/model_index.json", false,
         true},
        {"flux-tokenizers", "FLUX 分词器（CLIP-L + T5）", 4, 0, 2, "tokenizers/clip-vit-large-patch14.tokenizer.json",
         true, false},
        {"musetalk", "MuseTalk 口型同步", 4000, 0, 7, "musetalk/onnx/unet_fp16.onnx", true, false},
        {"liveportrait", "LivePortrait 面部驱动", 642, 0, 6, "liveportrait/onnx/warping_spade_opset20.onnx", true,
         false},
        {"h3", "MiniMax H3（音视频联合生成 · int8 DiT + NVFP4 文本编码器）", 42368, 16384, 5,
         "h3/diffusion_models/minimax_h3_fl2va_pruned_int8_convrot.safetensors", true, false},
        {"h3-ref2va", "MiniMax H3 ref2va DiT（参考生视频专用）", 20480, 16384, 1,
         "h3/diffusion_models/minimax_h3_ref2va_pruned_int8_convrot.safetensors", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const ModelEntry* e = find_model(catalog->models, r.id);
        // Stops the test before a null entry is read; the file count below likewise guards
        // files[0].
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->title, r.title);
        EXPECT_EQ(e->size_mb, r.size_mb);
        EXPECT_EQ(e->vram_mb, r.vram_mb);
        ASSERT_EQ(e->files.size(), r.files);
        EXPECT_EQ(e->files[0].target, r.first_target);
        EXPECT_EQ(e->manual.has_value(), r.manual);
        EXPECT_EQ(!e->sources.empty(), r.sources);
        EXPECT_FALSE(e->desc.empty());
    }
    // Zero turns off the size comparison in the readiness check, so a regular file of any length
    // passes that step for these entries.
    for (const auto& e : catalog->models)
        for (const auto& f : e.files) EXPECT_EQ(f.bytes, 0u) << f.target;
}

// The notes, descriptions and manual texts of the built-in manifest as the
// text holds them (the reader drops the notes), byte for byte.
TEST(ModelManifest, BuiltinTextsAreTheDocumentedOnes) {
    // Read as plain JSON, because the notes do not survive the catalog reader and could not be
    // compared from its result.
    const auto raw = vx::json::parse(builtin_manifest_text());
    ASSERT_TRUE(raw);
    const std::vector<std::string> notes = {
        "模型清单：把「某个节点跑起来需要哪些模型文件」从代码里挪到数据里。",
        "节点侧只声明 requires: [模型 id]（见 crates/vexlume-flow/src/nodetype 的 NodeType.requires），",
        "模型本身的路径 / 大小 / 显存 / 下载来源写在这里。",
        "",
        "files[].target  相对 models/ 的路径，用于判定「就绪 / 缺失」（存在性 + 可选字节数校验）。",
        "files[].sha256  只在下载完成后校验，不在每次列清单时校验（大文件哈希太慢）。",
        "sources[]       下载来源；没有 sources 的条目只能在「模型」面板里看到状态，需人工准备。",
        "vram_mb         峰值显存（MB）；0 = 未标注或不占显存（纯 CPU / 一次性进程）。",
        "                硬规则要求新接入的模型必须标注（单模型 ≤ 14336MB）。",
        "",
        "插件可以在自己的 plugins/<name>/plugin.json 里内嵌同名结构的 models 数组；",
        "宿主加载时会把它并进本清单，id 自动加 '<插件名>/' 前缀。",
    };
    // Gathers the whole list first, so a missing, added or moved note fails the comparison just as
    // a changed one does. The empty strings are notes too and count as lines.
    std::vector<std::string> got;
    for (const auto& n : (*raw)["_读我"]) got.push_back(n.get<std::string>());
    EXPECT_EQ(got, notes);

    struct Row {
        const char* id;
        const char* desc;
        const char* manual;  // null: none; "": our own wording, checked below
    };
    // One row per built-in model in manifest order. The loop pairs rows and entries by index, so a
    // new model needs its row at the same position.
    const Row rows[] = {
        {"flux-dev-gguf",
         "文生图 / 图生图 / 人像生成的主模型。GGUF Q6_K，实测峰值约 9.18GB。",
         nullptr},
        {"flux-fill-gguf",
         "专用 inpainting 权重。与基础 dev 的唯一区别：输入 384 通道 = 噪声 64 + 被遮图 64 + 蒙版 8×8 像素图案 256，蒙版真正进入模型前向，同色背景下也能看清边界。缺失时「局部重绘」自动退回基础 dev + 区外钳制。峰值显存为估算值（Q6_K 约 9.9GB，与 dev 同量级），尚未实测。",
         nullptr},
        {"flux-kontext-gguf",
         "「指令改图」主模型（参考图 latent 条件驱动，保主体换背景/改表情）。实测峰值约 9.17GB。",
         nullptr},
        {"flux-text-encoders",
         "两条 FLUX 链路共用。T5 实测 9.12GB —— 它是显存峰值的主要来源之一。",
         nullptr},
        {"flux-vae",
         "两条 FLUX 链路的编解码器，约 320MB。落盘在 models/shared/flux/（与 plugin-image 的实际读取路径一致）。",
         nullptr},
        {"qwen-image-edit",
         "Apache-2.0 权重，可商用。一次替代「PuLID 锁脸 + Kontext 改图 + FLUX 出图」三件事：参考图里的人原样搬进新场景、改姿态、转视角。transformer 走 GGUF Q4_K_M（12.3GB 驻留内存，逐层反量化上卡，反量化在 GPU 内核里做），Qwen2.5-VL 文本编码器（16.6GB）跑 CPU 不占显存，VAE 跑 GPU。显存实测：720×1280 + Lightning 4 步，整卡峰值 11.8GB、单图 57s（含加载权重）；不带 LoRA 的 624×928 / 30 步是 15.9GB、约 5 分钟。",
         nullptr},
        {"pulid-flux",
         "锁脸链路的权重：EVA02-CLIP-L-336（视觉塔）+ pulid_flux_v0.9.1（IDFormer + 注入层）+ 人脸检测/识别（SCRFD + ArcFace）。峰值显存为估算值（EVA/IDFormer 约 2GB + 注入层 BF16 约 0.84GB），尚未实测。",
         "EVA02-CLIP 与 pulid_flux 来自官方 PuLID 发布，人脸检测/识别来自 insightface antelopev2（原仓库需授权），无法自动下载；请手工放置到 models/shared/pulid/。"},
        {"flux-redux",
         "「参考图编码（Redux）」节点的权重：SigLIP-so400m-patch14-384 视觉塔 + Redux 投影层。把参考图整体（发型/服装/气质）编成条件拼在文本后面，与 PuLID 锁脸互补。峰值显存为估算值（SigLIP BF16 约 1.7GB + 投影层 0.13GB），尚未实测；编码完即整体 drop，不常驻采样过程。",
         nullptr},
        {"realesrgan-x4",
         "「图像放大」节点的超分权重（RRDBNet，4× 原生）。官方 .pth 直读，约 64MB；按 256 分块推理，实测峰值显存约 6.5GB（与整图尺寸无关）。",
         nullptr},
        {"sd15",
         "图生图 A/B 对照模型。传统 diffusion，原生 512（文生图与图生图都按长边 512）。约 2.0GB；峰值显存为估算值，尚未实测。",
         nullptr},
        {"flux-tokenizers",
         "从 CLIP / T5 仓库转换出来的 tokenizer.json，不是原仓库文件，故只能手工放置。",
         "由 CLIP/T5 原始仓库的 tokenizer 转换而来（不是可直接下载的原始文件），需手工放置。"},
        {"prompt-llm",
         "中译英 + 提示词结构化。走 CPU（不占显存），因此可与 GPU 节点并行。",
         nullptr},
        {"transcribe-paraformer",
         "sherpa-onnx 的轻量中文识别模型，走 CPU。",
         nullptr},
        {"transcribe-punct",
         "给转写结果加标点。缺了它转写仍能跑，但输出没有标点（宿主会提示）。",
         nullptr},
        {"ltx2-25",
         "文生视频 / 图生视频 / 长视频分段。transformer 走 vexlume 的分块流式加载（19/48 block 常驻），Gemma 走 CPU；整体约 56GB，是本项目最大的模型。",
         "LTX-2.5 权重来源未在本仓库记录（历史上由外部脚本取得），无法自动下载；请手工放置或补充 sources。"},
        {"cosyvoice3",
         "零样本音色克隆 + 语音合成。宿主按 models/cosyvoice3 整目录交给 worker。",
         "CosyVoice3 权重来源未在本仓库记录，无法自动下载；请手工放置或补充 sources。"},
        {"indextts25",
         "带情感控制的语音合成。宿主指向 models/index-tts/checkpoints_25。",
         "IndexTTS-2.5 权重来源未在本仓库记录，无法自动下载；请手工放置或补充 sources。"},
        {"musetalk",
         "视频 + 音频 → 口型对齐视频。运行时读的是 onnx/ 下这 5 个 onnx（unet 用 fp16 省显存，vae/whisper 用 -1 Reshape 修好的 fixed 版），外加人脸检测与 mel 滤波器。",
         "原始权重在 TMElyralab/MuseTalk，但本项目用的是转换后的 onnx 版本，转换脚本未入库，无法自动下载。"},
        {"latentsync",
         "另一种口型方案。本项目用的是转换后的 safetensors。",
         "上游 ByteDance/LatentSync-1.5 提供的是 .pt，本项目用的是转换后的 .safetensors，无法直接自动下载。"},
        {"liveportrait",
         "源图 + 驱动视频 → 表情/头部动作迁移。全部是 onnx（一次性进程）。",
         "上游 KwaiVGI/LivePortrait 的目录结构与本项目不同，无法直接自动下载；请手工放置或补充 sources。"},
        {"h3",
         "一次出片同时拿到画面和 32kHz 立体声（口型/环境声与画面同源）。DiT 用 int8 convrot 剪枝版（19.5GB），文本编码器是 Qwen3-VL-32B 的 NVFP4 AWQ 版（14.6GB，50 层里 30 层驻显存、其余走内存），视频 VAE 4.85GB、音频 VAE 0.57GB，外加 4 步 turbo LoRA。gb16 档实测：1344×768 / 5 秒（124 帧）约 2 分钟，整卡峰值 17.1GB（含桌面约 1.5GB），进程约 15.6GB；显存更小的卡把节点参数 preset 调到 gb12 / gb8。",
         "本项目用的是 ComfyUI 布局的转换版权重（pruned int8 / NVFP4 AWQ），来源未在仓库记录，无法自动下载；请手工放置到 models/h3/ 下或补充 sources。加速 LoRA 可去掉 —— 清空节点的「加速 LoRA」参数后按原生 20 步跑（约慢 5 倍）。"},
        {"h3-ref2va",
         "「参考生视频」用的第二份 DiT：参考图当演员（提示词里写 Picture 1）、参考视频当表演与镜头（Video 1）、参考音频当人声/配乐（Audio 1）。与 fl2va 那份权重不能互相替代 —— 只跑文生视频 / 图生视频时**不需要**它，缺了也照样能出片。约 20GB，显存档与 fl2va 一致（峰值 17.1GB 含桌面）。",
         ""},
    };
    auto catalog = parse_model_catalog(builtin_manifest_text());
    ASSERT_TRUE(catalog);
    // Guards the indexing below: with unequal lengths models[i] could run past the end, or extra
    // models would go unnoticed.
    ASSERT_EQ(catalog->models.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& e = catalog->models[i];
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(e.id, rows[i].id);
        EXPECT_EQ(e.desc, rows[i].desc);
        // The pointer is tested before it is read, since null means no manual text. An empty
        // string means the text must exist but is checked by fragments: it names the target folder
        // and holds neither "http" nor "mirror".
        if (rows[i].manual && *rows[i].manual == 0) {
            ASSERT_TRUE(e.manual);
            EXPECT_THAT(*e.manual, HasSubstr("models/h3/diffusion_models/"));
            EXPECT_THAT(*e.manual, Not(HasSubstr("http")));
            EXPECT_THAT(*e.manual, Not(HasSubstr("mirror")));
        } else {
            // Null becomes an empty optional, so a manual text that turns up where none is
            // expected fails too.
            EXPECT_EQ(e.manual, rows[i].manual ? std::optional<std::string>(rows[i].manual) : std::nullopt);
        }
    }
    // The mirror hosts: every one ends in "/" but the one of "h3-ref2va".
    for (const auto& e : catalog->models)
        for (const auto& s : e.sources)
            if (s.host && s.host->find("mirror") != std::string::npos) {
                // Compares two truths, so it fails both when another host loses its slash and when
                // this one gains it. Both forms plan alike, as source_host drops the slashes at
                // the end.
                EXPECT_EQ(s.host->ends_with('/'), e.id != "h3-ref2va") << e.id;
            }
}

// Every listed file of a downloadable built-in model is among its planned
// targets, so a download can bring the model to "ready".
TEST(ModelManifest, BuiltinSourcesCoverTheirFiles) {
    auto catalog = parse_model_catalog(builtin_manifest_text());
    ASSERT_TRUE(catalog);
    for (const auto& e : catalog->models) {
        SCOPED_TRACE(e.id);
        // Asked for entries without sources too: their plan has to succeed, which is why the skip
        // comes only after this check.
        auto plan = plan_model_download(e);
        ASSERT_TRUE(plan) << plan.error();
        if (e.sources.empty()) continue;
        // A set, because a plan may name a target twice. The check runs one way: planned targets
        // that the entry does not list are allowed, listed files that no job fetches are not.
        std::set<std::string> targets;
        for (auto& j : *plan) targets.insert(j.target);
        for (const auto& f : e.files) EXPECT_TRUE(targets.contains(f.target)) << f.target;
    }
}

TEST(ModelManifest, ReadingRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // null: parses; "" : a reader failure
    };
    // Both strings have to outlive `cases`, which keeps only their c_str() pointers.
    const std::string blank{msg::kBlankModelId};
    const std::string none = fmt::format(msg::kNoFilesNoSources, "m");
    // Reading and planning judge different things: a source of kind "other", or a "url" source
    // without urls, parses here and fails only when planned. Unknown keys are ignored but repeated
    // ones are refused. A null is accepted for "manual" and refused for "desc". In the array form
    // fields go by position and those at the end may be left off. 4294967296 is 2^32, one more
    // than 32 unsigned bits hold. The ideographic space counts as blank.
    const Case cases[] = {
        {"empty object", "{}", nullptr},
        {"notes ignored everywhere",
         R"({"_读我":["x"],"models":[{"id":"m","title":"t","_读我":1,"files":[{"target":"a","x":2}],
             "sources":[{"kind":"other","_读我":"y"}]}]})",
         nullptr},
        {"hand-installed entry", R"({"models":[{"id":"m","title":"t","files":[{"target":"a"}],"manual":null}]})",
         nullptr},
        {"sources only", R"({"models":[{"id":"m","title":"t","sources":[{"kind":"url"}]}]})", nullptr},
        {"array form", R"({"models":[["m","t","",0,0,[["a"]]]]})", nullptr},
        {"fractional version", R"({"version":1.5})", ""},
        {"negative version", R"({"version":-1})", ""},
        {"quoted version", R"({"version":"1"})", ""},
        {"version out of range", R"({"version":4294967296})", ""},
        {"desc null", R"({"models":[{"id":"m","title":"t","desc":null,"files":[{"target":"a"}]}]})", ""},
        {"duplicate key", R"({"models":[{"id":"m","id":"n","title":"t","files":[{"target":"a"}]}]})", ""},
        {"missing title", R"({"models":[{"id":"m","files":[{"target":"a"}]}]})", ""},
        {"trailing text", "{} x", ""},
        {"top level string", R"("x")", ""},
        {"blank id", R"({"models":[{"id":"   ","title":"t","files":[{"target":"a"}]}]})", blank.c_str()},
        {"ideographic blank id", "{\"models\":[{\"id\":\"\u3000\",\"title\":\"t\",\"files\":[{\"target\":\"a\"}]}]}",
         blank.c_str()},
        {"neither files nor sources", R"({"models":[{"id":"m","title":"t"}]})", none.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_model_catalog(c.text);
        // The null test has to come first, because the next branch reads through the pointer.
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error();
        } else if (*c.error == 0) {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error(), StartsWith(parse_prefix()));
            // A reader failure has to say where in the text it happened, so the message must
            // mention a line.
            EXPECT_THAT(r.error(), HasSubstr("line"));
        } else {
            ASSERT_FALSE(r);
            // The rule failures are compared whole: they carry their own message, without the
            // parse prefix.
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // A plain number is neither the object nor the array form, and the message names the type that
    // was expected.
    EXPECT_THAT(parse_model_catalog("5").error(), HasSubstr("struct ModelCatalog"));
    EXPECT_TRUE(parse_model_catalog("[7,[]]"));  // the array form of the catalogue
}

TEST(ModelManifest, ValuesStayAsWritten) {
    // Two entries share the id " m ", spaces included. The blank check trims only for its own
    // comparison, and repeats are dropped only when layers are merged.
    auto r = parse_model_catalog(R"({"models":[
        {"id":" m ","title":"t","files":[{"target":"a","sha256":null}]},
        {"id":" m ","title":"u","files":[{"target":"b","bytes":0}]}]})");
    ASSERT_TRUE(r) << r.error();
    // The text gives no version, so this is the default value.
    EXPECT_EQ(r->version, 1u);
    ASSERT_EQ(r->models.size(), 2u);  // duplicates inside one text stay
    EXPECT_EQ(r->models[0].id, " m ");
    // A null digest reads as no digest, so such a file is not held back for want of a verification
    // record.
    EXPECT_FALSE(r->models[0].files[0].sha256);
    EXPECT_FALSE(r->models[0].manual);
    EXPECT_EQ(r->models[1].files[0].bytes, 0u);
}

// Has one file so that the entry passes the reader's check for files or sources when a test writes
// it out and reads it back. All results share the same file, so the title is what tells which of
// two entries with one id survived.
ModelEntry model(std::string id, std::string title = "t") {
    ModelEntry e;
    e.id = std::move(id);
    e.title = std::move(title);
    e.files.push_back({"f.bin", 0, std::nullopt});
    return e;
}

TEST(ModelManifest, PrefixAndMerge) {
    std::vector<ModelEntry> base = {model("a"), model("b")};
    // The second "a" shows that prefixing does not compare with `base`. The vector is a temporary
    // that ends with this statement, which is fine because the result holds copies.
    auto prefixed = prefix_plugin_models("plug", std::vector<ModelEntry>{model("flux-vae"), model("a")});
    ASSERT_EQ(prefixed.size(), 2u);
    EXPECT_EQ(prefixed[0].id, "plug/flux-vae");
    // Compares the file lists of two differently named models: only the id may change under
    // prefixing.
    EXPECT_EQ(prefixed[0].files, model("x").files);

    // "b" meets an entry already in the list and "c" comes twice, so the two entries of `base`
    // grow by one, to three.
    std::vector<ModelEntry> more = {model("b", "later"), model("c", "first c"), model("c", "second c")};
    merge_plugin_models(base, more);
    ASSERT_EQ(base.size(), 3u);
    EXPECT_EQ(base[1].title, "t");
    EXPECT_EQ(base[2].title, "first c");
}

// Sets only the two fields the merge reads, the name for the prefix and the models.
records::PluginManifest plugin(std::string name, std::vector<ModelEntry> models) {
    records::PluginManifest p;
    p.name = std::move(name);
    p.models = std::move(models);
    return p;
}

// Goes through the record writer, so the text has the form the reader expects and keeps the
// default version.
std::string supplement(const std::vector<ModelEntry>& entries) {
    ModelCatalog c;
    c.models = entries;
    return vx::to_json_text_pretty(c);
}

TEST(ModelManifest, LoadMergesPluginsAndTheSupplementaryManifest) {
    // Has to exist before the path is asked for, because supplementary_manifest_path lies under
    // the data home that this object provides.
    test::Home home;
    const auto file = supplementary_manifest_path();
    EXPECT_EQ(file, home.data_home() / "output" / "flow" / "packages" / "models.json");
    std::filesystem::create_directories(file.parent_path());
    // Of these four entries one gets in: "flux-vae" loses to the built-in model, "p1/m" to the
    // plugin's prefixed id, and the second "extra" to the first.
    vx::testing::write_file(file, supplement({model("flux-vae", "dropped"), model("extra"),
                                              model("p1/m", "loses to the plugin"), model("extra", "dup")}));
    // Two plugins of the same name both produce "p1/m", and the earlier one wins. The plugin's
    // "flux-vae" becomes "p1/flux-vae" and so stands beside the built-in model instead of losing
    // to it.
    const std::vector<records::PluginManifest> plugins = {plugin("p1", {model("m", "plugin one"), model("flux-vae")}),
                                                          plugin("p1", {model("m", "second plugin")})};
    auto catalog = load_model_manifest(plugins);
    ASSERT_TRUE(catalog) << catalog.error();
    // 22 built-in models plus "p1/m", "p1/flux-vae" and "extra". ASSERT keeps the indexes 22 to 24
    // below within range.
    ASSERT_EQ(catalog->models.size(), 22u + 3u);
    // The built-in title shows that a later layer cannot replace an entry, only add to the list.
    EXPECT_EQ(find_model(catalog->models, "flux-vae")->title, "FLUX VAE（ae.safetensors）");
    EXPECT_EQ(catalog->models[22].id, "p1/m");
    EXPECT_EQ(catalog->models[22].title, "plugin one");
    EXPECT_EQ(catalog->models[23].id, "p1/flux-vae");
    EXPECT_EQ(catalog->models[24].id, "extra");
    EXPECT_EQ(catalog->models[24].title, "t");
}

TEST(ModelManifest, FaultySupplementaryManifestAddsNothing) {
    test::Home home;
    const auto file = supplementary_manifest_path();
    std::filesystem::create_directories(file.parent_path());
    // The first entry is sound and the second has an empty id. The text is refused as a whole, so
    // "ok" is not added and the count stays at 22.
    const std::string bad_entry = R"({"models":[{"id":"ok","title":"t","files":[{"target":"a"}]},{"id":"","title":"t","files":[{"target":"b"}]}]})";
    for (const std::string& text : {std::string("not json"), bad_entry}) {
        vx::testing::write_file(file, text);
        auto catalog = load_model_manifest({});
        ASSERT_TRUE(catalog);
        EXPECT_EQ(catalog->models.size(), 22u) << text;
        // The load hides the fault, so this flag is how a caller learns that the file was there
        // but could not be used.
        EXPECT_TRUE(read_package_models(file).unusable) << text;
    }
    // From here the file is absent: the load gives the same 22 models, but the flag stays false
    // and the catalog equals a default one.
    std::filesystem::remove(file);
    auto without = load_model_manifest({});
    ASSERT_TRUE(without);
    EXPECT_EQ(without->models.size(), 22u);
    EXPECT_FALSE(read_package_models(file).unusable);
    EXPECT_EQ(read_package_models(file).catalog, ModelCatalog{});

    // Reading a folder fails with an error other than "no such file", so this counts as unusable
    // and not as absent.
    std::filesystem::create_directories(file);  // a folder in the file's place
    EXPECT_TRUE(read_package_models(file).unusable);
    // The folder is empty, so a plain remove takes it away; it has to go before a file can be
    // written under that name.
    std::filesystem::remove(file);
    // The file is read afresh on each call, so a sound text works at once after the failures
    // before it.
    vx::testing::write_file(file, supplement({model("kept")}));
    const auto good = read_package_models(file);
    EXPECT_FALSE(good.unusable);
    ASSERT_EQ(good.catalog.models.size(), 1u);
    EXPECT_EQ(good.catalog.models[0].id, "kept");
}

}  // namespace
}  // namespace vx::models
