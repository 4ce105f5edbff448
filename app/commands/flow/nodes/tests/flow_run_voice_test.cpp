// A speech card and a lip-sync card expanded by flow_expand_spec and run
// through flow_run on the installed stand-ins: the speech chain's WAV feeds
// the lip-sync chain in a second run, each chain on one worker session with
// one init, ending in a real MP4.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/flow/workers/run_context.h"
#include "vx/kernel/kernel.h"
#include "vx/paths.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace vx::app;

namespace {

std::size_t count(std::string_view role, std::string_view event, std::string_view cmd = "") {
    std::size_t n = 0;
    for (auto& e : vx::standin::read_record(role))
        if (e.value("event", "") == event && (cmd.empty() || e["line"].value("cmd", "") == cmd)) ++n;
    return n;
}

struct FlowRunVoice : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;

    void SetUp() override {
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        restart_dispatcher(kernel);
    }
    void TearDown() override {
        stop_dispatcher();
        vx::paths::testing::reset();
    }

    // Runs the graph and returns node id -> outputs.
    std::map<std::string, vx::Json> run_graph(const vx::Json& graph, std::string id) {
        auto outcome = invoke("flow_run", {{"graph", graph}, {"executionId", id}});
        EXPECT_TRUE(outcome) << outcome.error();
        if (!outcome) return {};
        EXPECT_EQ((*outcome)["status"], "succeeded") << outcome->dump();
        std::map<std::string, vx::Json> outputs;
        for (const auto& n : (*outcome)["nodes"]) outputs[n["nodeId"].get<std::string>()] = n["outputs"];
        return outputs;
    }
    // The card's chain added to `graph` with ids "{card}__{suffix}"; `feeds`
    // gives for a card input the node and port that feed it.
    void add_chain(vx::Json& graph, std::string_view card, std::string_view type, const vx::Json& params,
                   const std::map<std::string, std::pair<std::string, std::string>>& feeds, vx::Json extra_params) {
        auto spec = invoke("flow_expand_spec", {{"nodeType", type}, {"params", params}});
        ASSERT_TRUE(spec) << spec.error();
        auto id = [&](const vx::Json& suffix) { return fmt::format("{}__{}", card, suffix.get<std::string>()); };
        for (const auto& n : (*spec)["nodes"]) {
            vx::Json p = n["params"];
            if (auto e = extra_params.find(n["suffix"].get<std::string>()); e != extra_params.end()) p.update(*e);
            graph["nodes"].push_back({{"id", id(n["suffix"])}, {"type", n["node_type"]}, {"params", p}});
        }
        for (const auto& e : (*spec)["edges"])
            graph["edges"].push_back(
                {{"from", id(e["from"])}, {"from_port", e["from_port"]}, {"to", id(e["to"])}, {"to_port", e["to_port"]}});
        for (const auto& in : (*spec)["inputs"]) {
            auto f = feeds.find(in["port"].get<std::string>());
            if (f == feeds.end()) continue;
            graph["edges"].push_back({{"from", f->second.first}, {"from_port", f->second.second},
                                      {"to", id(in["suffix"])}, {"to_port", in["node_port"]}});
        }
    }
};

TEST_F(FlowRunVoice, ExpandedSpeechAndLipsyncCardsRunAsChains) {
    for (auto [role, worker] : {std::pair{"vexlume-cosyvoice3-worker", "cosyvoice3"}, {"vexlume-musetalk-worker", "musetalk"}})
        vx::standin::install_role(role, flow::builtin_worker_exe(home.data_home(), worker));
    const fs::path ref = home.root() / "ref.wav", clip = home.root() / "clip.mp4";
    ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=d=0.3 '{}' && "
                                      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
                                      "-t 0.4 -c:v libx264 -pix_fmt yuv420p '{}'",
                                      ref.string(), clip.string())
                              .c_str()),
              0);

    // The speech chain, then the lip-sync chain in a run of its own fed by
    // the speech's WAV (in one run the GPU gate would take turns between them).
    vx::Json speech = {{"nodes", vx::Json::array({{{"id", "ref"}, {"type", "core:audio"}, {"params", {{"path", ref.string()}}}}})},
                       {"edges", vx::Json::array()}};
    add_chain(speech, "tts", "tts:tts.synthesize", {{"model", "cosyvoice3"}, {"prompt_text", "参考"}},
              {{"ref_audio", {"ref", "audio"}}}, {{"tok", {{"text", "你好"}}}});
    const auto voice = run_graph(speech, "voice-chain");
    ASSERT_TRUE(voice.contains("tts__voc")) << "the chain ends in the vocoder";
    const std::string wav = voice.at("tts__voc")["audio"];

    vx::Json lipsync = {{"nodes", vx::Json::array({{{"id", "clip"}, {"type", "core:video"}, {"params", {{"path", clip.string()}}}},
                                                    {{"id", "wav"}, {"type", "core:audio"}, {"params", {{"path", wav}}}}})},
                        {"edges", vx::Json::array()}};
    add_chain(lipsync, "lip", "lipsync:video.lipsync", vx::Json::object(),
              {{"video", {"clip", "video"}}, {"audio", {"wav", "audio"}}}, vx::Json::object());
    const auto mouth = run_graph(lipsync, "lipsync-chain");
    ASSERT_TRUE(mouth.contains("lip__cp"));
    EXPECT_GT(fs::file_size(mouth.at("lip__cp")["video"].get<std::string>()), 0u);

    for (auto role : {"vexlume-cosyvoice3-worker", "vexlume-musetalk-worker"}) {
        EXPECT_EQ(count(role, "start"), 1u) << role;
        EXPECT_EQ(count(role, "stdin", "init"), 1u) << role;
    }
    EXPECT_EQ(count("vexlume-cosyvoice3-worker", "stdin", "op_token_gen"), 1u);
    EXPECT_EQ(count("vexlume-musetalk-worker", "stdin", "op_composite"), 1u);
}

}  // namespace
