// Weight estimates from model folders of sparse files, the shortfall text
// against a fake nvidia-smi, and the run start check over small graphs.
#include "vx/flow/resources/vram_check.h"

#include "fake_gpu.h"
#include "vx/flow/resources/resources_messages.h"
#include "vx/models/manifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace vx::app {
namespace {
namespace fs = std::filesystem;
// Decimal, as in the texts compared below, where 10 * GB reads as 10.0GB.
constexpr uint64_t GB = 1'000'000'000;

// Takes a path relative to the models folder and makes a file that has the size but no data, since
// the estimates go by size.
void sparse(const std::string& target, uint64_t bytes) {
    auto p = models::models_dir() / target;
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
}

records::NodeType type(std::string key, std::string worker, std::string title) {
    records::NodeType t;
    t.key = std::move(key);
    t.worker = std::move(worker);
    t.title = std::move(title);
    t.is_output = true;
    return t;
}

records::GraphNode node(std::string id, std::string type_key, bool enabled = true) {
    records::GraphNode n;
    n.id = std::move(id);
    n.type = std::move(type_key);
    n.enabled = enabled;
    return n;
}

constexpr std::string_view kRtx4090 = "NVIDIA GeForce RTX 4090, 24564, 20000\n";

TEST(WorkerWeight, FluxTakesTheFirstPresentFileInOrder) {
    test::GpuHome home;
    EXPECT_EQ(worker_weight_gb("flux"), std::nullopt);
    sparse("flux/flux1-schnell-Q8_0.gguf", 12 * GB);
    EXPECT_EQ(worker_weight_gb("flux"), 12.0);
    // The new file is smaller and was added later, yet it wins, so the fixed order of names
    // decides and neither size nor age does.
    sparse("flux/flux1-dev-Q8_0.gguf", 11 * GB);
    EXPECT_EQ(worker_weight_gb("flux"), 11.0);
}

TEST(WorkerWeight, FolderFamiliesTakeTheLargestWeightFileAtAnyDepth) {
    test::GpuHome home;
    sparse("sd15/unet.safetensors", 5 * GB);
    sparse("sd15/vae.bin", 3 * GB);
    // This file and the next are larger than the answer of 5: a .ckpt is not taken as a weight
    // file, and the extension must be in lower case.
    sparse("sd15/huge.ckpt", 9 * GB);
    sparse("sd15/HUGE.BIN", 9 * GB);
    EXPECT_EQ(worker_weight_gb("sd15"), 5.0);
    sparse("index-tts/checkpoints_25/a/b/gpt.pth", 6 * GB);
    EXPECT_EQ(worker_weight_gb("indextts"), 6.0);
    // The ltx2 worker is the exception to searching at any depth: only a file directly in the
    // transformer folder counts, so this one gives no weight.
    sparse("ltx-2/transformer/deep/model.safetensors", 20 * GB);
    EXPECT_EQ(worker_weight_gb("ltx2"), std::nullopt);
    sparse("ltx-2/transformer/model.safetensors", 7 * GB);
    EXPECT_EQ(worker_weight_gb("ltx2"), 7.0);
    // A file of zero bytes gives no estimate, not an estimate of zero.
    sparse("kokoro/empty.onnx", 0);
    EXPECT_EQ(worker_weight_gb("kokoro"), std::nullopt);
    EXPECT_EQ(worker_weight_gb("prompt"), std::nullopt);
    // Worker names are matched by case.
    EXPECT_EQ(worker_weight_gb("Sd15"), std::nullopt);
}

TEST(VramShortfall, RefusesWithTheTwoLineText) {
    test::GpuHome home;
    home.install_smi(std::string(kRtx4090));
    sparse("flux/flux1-dev-Q8_0.gguf", 10 * GB);
    // The need is the weight plus 3 GB for the runtime: 10 + 3 = 13 GB against 4.8 GB free.
    auto text = vram_shortfall_for_worker("flux");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "显存不足，已拒绝启动：NVIDIA GeForce RTX 4090 已用 21.0/25.8GB（空闲 4.8GB），而「flux 模型」需要约 "
              "13.0GB（权重 10.0GB + 运行时 3GB）。\n" + std::string(msg::kShortfallLine2));

    // The run start check names the node type's title instead.
    records::NodeType flux;
    flux.key = "image:flux";
    flux.worker = "flux";
    flux.title = "FLUX 生图";
    flux.is_output = true;
    records::Graph g;
    g.nodes.push_back(node("n1", "image:flux"));
    // No targets are given here, so the whole graph is checked.
    auto run_text = check_vram_before_start(g, std::span(&flux, 1), std::nullopt);
    ASSERT_TRUE(run_text.has_value());
    EXPECT_TRUE(run_text->starts_with("显存不足，已拒绝启动：NVIDIA GeForce RTX 4090 已用 21.0/25.8GB（空闲 4.8GB），"
                                      "而「FLUX 生图」需要约 13.0GB（权重 10.0GB + 运行时 3GB）。\n"))
        << *run_text;
}

TEST(VramShortfall, PassesWithEnoughMemoryNoToolOrNoWeight) {
    test::GpuHome home;
    sparse("flux/flux1-dev-Q8_0.gguf", 10 * GB);
    EXPECT_EQ(vram_shortfall_for_worker("flux"), std::nullopt);  // no nvidia-smi
    // 81920 MiB free is about 85.9 GB, well above the 13 needed.
    home.install_smi("Big, 81920, 0\n");
    EXPECT_EQ(vram_shortfall_for_worker("flux"), std::nullopt);
    home.install_smi(std::string(kRtx4090));
    EXPECT_EQ(vram_shortfall_for_worker("prompt"), std::nullopt);
    // The call log is kept when the fake is installed again, so the one call is the query made for
    // the large card.
    EXPECT_TRUE(home.smi_calls().size() == 1);  // the unknown worker never queries
    // Used above total leaves nothing free.
    home.install_smi("Odd, 1000, 5000\n");
    // Free memory stops at zero; a plain unsigned subtraction of 5000 from 1000 would wrap to a
    // huge number and let the check pass.
    auto text = vram_shortfall_message(0.5, "t");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("（空闲 0.0GB）"), std::string::npos);
}

// Sets up a card and weights that fall on both sides of the limit. With the 3 GB for the runtime,
// sd15 and kokoro need 13 GB, cosyvoice3 needs 15 and ltx2 needs 4, so only ltx2 fits in 10.7 GB.
struct StartCheck : ::testing::Test {
    void SetUp() override {
        home.install_smi("Card, 10240, 0\n");  // 10.7 GB free
        sparse("sd15/a.safetensors", 10 * GB);
        sparse("cosyvoice3/b.pt", 12 * GB);
        sparse("kokoro/c.onnx", 10 * GB);
        sparse("ltx-2/transformer/t.safetensors", 1 * GB);
    }
    std::optional<std::string> check(const records::Graph& g,
                                     const std::optional<std::vector<std::string>>& targets = std::nullopt) {
        return check_vram_before_start(g, types, targets);
    }
    test::GpuHome home;
    // Two entries are there to be passed over: the preview type names a worker whose weight would
    // not fit, and the plugin names a worker with no known weight.
    std::vector<records::NodeType> types{
        type("x:sd", "sd15", "SD 生图"),      type("x:cosy", "cosyvoice3", "配音"),
        type("x:kok", "kokoro", "Kokoro"),    type("x:video", "ltx2", "视频"),
        type("core:preview", "sd15", "预览"), type("plugin:big", "my-plugin", "插件"),
    };
};

TEST_F(StartCheck, HeaviestNodeIsNamedFirstAmongEquals) {
    records::Graph g;
    g.nodes = {node("a", "x:sd"), node("b", "x:cosy"), node("c", "x:kok")};
    auto text = check(g);
    ASSERT_TRUE(text.has_value());
    // 12 + 3 = 15 GB is the largest need, so this node is named although another that does not fit
    // stands before it.
    EXPECT_NE(text->find("「配音」需要约 15.0GB"), std::string::npos) << *text;
    g.nodes = {node("a", "x:sd"), node("c", "x:kok")};
    text = check(g);
    ASSERT_TRUE(text.has_value());
    // Both nodes weigh 10 GB, and the one that comes first in the graph is named.
    EXPECT_NE(text->find("「SD 生图」"), std::string::npos) << *text;
}

TEST_F(StartCheck, SkipsDisabledUntargetedUnknownAndUnweighedNodes) {
    records::Graph g;
    // In turn: a disabled node, a type missing from the list, a worker without an estimate, and
    // one that fits.
    g.nodes = {node("a", "x:cosy", false), node("b", "no:such"), node("c", "plugin:big"), node("d", "x:video")};
    EXPECT_EQ(check(g), std::nullopt);  // only the 1 GB video model counts: 4 GB fit in 10.7

    g.nodes = {node("a", "x:cosy"), node("b", "x:video")};
    // The same graph passes or fails by its targets: b needs 4 GB and a needs 15, so the heavy
    // node counts only when it is asked for.
    EXPECT_EQ(check(g, std::vector<std::string>{"b"}), std::nullopt);
    EXPECT_TRUE(check(g, std::vector<std::string>{"a"}).has_value());
}

TEST_F(StartCheck, PreviewOnlyGraphNeverQueriesTheGpu) {
    records::Graph g;
    g.nodes = {node("p", "core:preview")};
    EXPECT_EQ(check(g), std::nullopt);
    // The preview's worker would need 13 GB if it were counted. With no node left to weigh, the
    // check returns before it runs nvidia-smi.
    EXPECT_TRUE(home.smi_calls().empty());
}

}  // namespace
}  // namespace vx::app
