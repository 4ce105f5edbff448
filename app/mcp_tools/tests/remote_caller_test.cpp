// Another machine's agent against the real server, dispatcher and run
// sessions: the test moves into a network of its own, where 198.51.100.7 on
// the loopback stands for a LAN peer. The path rule holds for the graph that
// runs (old type names, composite cards, undeclared params, values wired in
// from other nodes), and the window user's runs stay out of its sight in the
// status, the listings, the downloads, the workers and the call audit.
#include "vx/data_layout.h"
#include "vx/dispatch/dispatch.h"
#include "vx/flow/workers/service_dir.h"
#include "vx/dispatch/invoke.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/model_files.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/network.h"
#include "vx/testing/scoped_env.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/timeline/export_state.h"
#include "vx/video/ffmpeg_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

using namespace vx::mcp;
namespace fs = std::filesystem;
using vx::testing::kRemoteAddress;
using vx::testing::write_file;

namespace {

constexpr std::string_view kToken = "remote-tok";
constexpr const char* kLocal = "127.0.0.1";

vx::Json parse(std::string_view text) { return vx::json::parse(text).value(); }

struct RemoteCallers : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    std::unique_ptr<McpServer> server;
    std::uint16_t port = 0;
    fs::path clip;     // an audio file in the output folder
    fs::path outside;  // a folder in neither the data home nor the workspace

    void SetUp() override {
        if (auto net = vx::testing::enter_own_network(); !net)
            GTEST_SKIP() << "no network namespace of the test's own (" << net.error()
                         << "): the remote cases need a second address";
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        vx::app::restart_dispatcher(kernel);
        McpState state;
        state.token = std::string(kToken);
        tools::install_tools(state, kernel);
        auto l = bind_listener(kLocal, 0);
        ASSERT_TRUE(l);
        auto listener = std::make_shared<Listener>(std::move(*l));
        port = listener->port();
        state.host = kLocal;
        state.port = port;
        server = McpServer::start(listener, std::move(state));
        clip = vx::app::output_dir() / "clip.wav";
        write_file(clip, "RIFF");
        outside = home.root() / "outside";
        write_file(outside / "frames" / "00001.png", "PNG");
        // A user's plugin whose node answers the text it is given, unread as a path.
        write_file(vx::layout::path_of(vx::layout::Place::plugins) / "echo" / "plugin.json", vx::json::write(vx::Json{
            {"name", "echo"}, {"version", "1.0"},
            {"runtime", {{"command", {"/usr/bin/python3", "-c", kEchoWorker}}}},
            {"nodes", {{{"capability", "say"}, {"title", "说"},
                        {"params", {{"type", "object"}, {"properties", {{"say", {{"type", "string"}}}}}}},
                        {"outputs", {{{"name", "out"}, {"label", "出"}, {"type", "text"}, {"required", true}}}}}}}}));
    }
    static constexpr const char* kEchoWorker =
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    job = json.loads(line)\n"
        "    if job.get('cmd') == 'shutdown': break\n"
        "    print(json.dumps({'output': {'out': job.get('say', '')}}), flush=True)\n";
    // The plugin "demo" of a user: its worker writes its job where "out" tells
    // it. `typed` declares "out" among its params, as a plain text.
    std::string install_stamp(std::string_view name = "demo", bool typed = false) const {
        const std::string manifest = fmt::format(
            R"({{"name":"{}","version":"1.0","runtime":{{"command":["{}"]}},"nodes":[{{"capability":"stamp","title":"盖章",{}
            "outputs":[{{"name":"out","label":"出","type":"text","required":true}}]}}]}})",
            name, vx::standin::role_exe("vexlume-plugin-standin").string(),
            typed ? R"("params":{"type":"object","properties":{"out":{"type":"string"}}},)" : "");
        write_file(vx::layout::path_of(vx::layout::Place::plugins) / std::string(name) / "plugin.json", manifest);
        return manifest;
    }
    void TearDown() override {
        if (!server) return;
        server.reset();
        EXPECT_TRUE(vx::app::wait_background_idle(vx::testing::work_limit()));
        vx::app::stop_dispatcher();
        vx::paths::testing::reset();
    }

    // The whole answer to one request from `source`.
    std::string send(std::string_view method, std::string_view target, std::string_view body, const char* source) {
        const int fd = vx::testing::connect_from(port, source);
        if (fd < 0) return "<no connection>";
        const std::string request =
            fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                        method, target, port, kToken, body.size(), body);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer = vx::testing::read_all(fd);
        ::close(fd);
        return answer;
    }
    static std::string body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? answer : answer.substr(at + 4);
    }
    // The tool's value, or its failure text as a JSON string.
    vx::Json call(std::string_view tool, const vx::Json& args, const char* source) {
        const vx::Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", args}}}};
        const std::string body = body_of(send("POST", "/mcp", vx::json::write(request), source));
        auto answer = vx::json::parse(body);
        if (!answer) return "<not JSON> " + body;
        if (answer->contains("error")) return (*answer)["error"]["message"];
        return parse((*answer)["result"]["content"][0]["text"].get<std::string>());
    }
    vx::Json status(std::string_view id, const char* source) {
        return call("vexlume_run_status", {{"execution_id", id}}, source);
    }
    // The run's status once it has ended, as the local agent sees it.
    vx::Json ended(std::string_view id) {
        vx::Json s;
        EXPECT_TRUE(vx::testing::wait_until([&] {
            s = status(id, kLocal);
            return s.is_object() && (s["state"] == "done" || s["state"] == "failed" || s["state"] == "cancelled");
        })) << s.dump();
        return s;
    }
    // "done" or the error the accepted run `submitted` ended with.
    std::string run_end(const vx::Json& submitted) {
        const vx::Json s = ended(submitted["execution_id"].get<std::string>());
        if (s["state"] == "done") return "done";
        return s["error"].is_object() ? s["error"]["message"].get<std::string>() : s.dump();
    }
    // "done", the refusal of the submission, or the error the run ended with.
    std::string outcome(const vx::Json& graph, const char* source = kRemoteAddress) {
        const vx::Json submitted = call("vexlume_run_graph", {{"graph", graph}}, source);
        if (submitted.is_string()) return submitted.get<std::string>();
        return run_end(submitted);
    }
    // The refusal of the submission itself, before any run exists; else what
    // the accepted run came to, marked as such.
    std::string refused(const vx::Json& graph) {
        const vx::Json submitted = call("vexlume_run_graph", {{"graph", graph}}, kRemoteAddress);
        if (submitted.is_string()) return submitted.get<std::string>();
        return "accepted, then: " + run_end(submitted);
    }
    std::string refusal(const fs::path& path) const { return fmt::format(msg::kRemotePath, path.string()); }

    static vx::Json one(std::string_view type, vx::Json params) {
        return {{"nodes", {{{"id", "n"}, {"type", type}, {"params", std::move(params)}}}}, {"edges", vx::Json::array()}};
    }
    // `text` said by the echo plugin's node, wired into `port` of a node of `type`.
    static vx::Json wired(std::string_view text, std::string_view type, std::string_view port,
                          vx::Json params = vx::Json::object()) {
        return {{"nodes",
                 {{{"id", "v"}, {"type", "echo:say"}, {"params", {{"say", text}}}},
                  {{"id", "t"}, {"type", type}, {"params", std::move(params)}}}},
                {"edges", {{{"from", "v"}, {"from_port", "out"}, {"to", "t"}, {"to_port", port}}}}};
    }
};

}  // namespace

// Every way a path of the caller's reached a node operation from outside the
// data home and the workspace; each is refused with the rule's text, at the
// submission where the graph tells it, else by the node runner.
TEST_F(RemoteCallers, PathRuleHoldsForTheGraphThatRuns) {
    vx::standin::place_model_files({"transcribe-punct", "flux-dev-gguf", "flux-text-encoders", "flux-tokenizers",
                                    "flux-vae"});
    // The workers and the trainer are installed, so the pre-run check lets the wired cases through to the node runner.
    for (const char* w : {"ltx2", "transcribe"})
        vx::standin::install_role(fmt::format("vexlume-{}-worker", w), home.data_home() / "worker" /
                                      fmt::format("{}-worker/target/release/vexlume-{}-worker", w, w));
    vx::standin::install_role("train_lora", vx::app::train_lora_exe_path());
    const fs::path image = outside / "face.png", video = outside / "take.mp4", voice = outside / "ref.wav";
    const fs::path frames = outside / "frames", transcript = outside / "t.json", dataset = outside / "dataset";
    struct Case {
        const char* name;
        vx::Json graph;
        fs::path refused;
    };
    for (const Case& c : std::vector<Case>{
             {"an old lip-sync name", one("musetalk:video.lipsync", {{"video", video.string()}, {"audio", clip.string()}}), video},
             {"the old LatentSync name", one("latentsync:video.lipsync_unet", {{"video", video.string()}, {"audio", clip.string()}}),
              video},
             {"an old FLUX operator name", one("flux:latent.encode", {{"image", image.string()}}), image},
             {"an old speech card name", one("cosyvoice3:tts.synthesize", {{"text", "你好"}, {"ref_audio", voice.string()}}),
              voice},
             {"an image-to-image card", one("image:image.i2i", {{"prompt", "猫"}, {"image", image.string()}}), image},
             {"a portrait card", one("flux:image.portrait", {{"prompt", "猫"}, {"face", image.string()}}), image},
             {"a param the type does not declare, passed to the worker",
              one("ltx2:video.t2v", {{"prompt", "海"}, {"source_image", image.string()}}), image},
             {"a text wired into the LTX-2 encoder's frames", wired(frames.string(), "ltx2:ltx.encode", "frames"),
              frames},
             {"a text wired into the punctuation step's transcript",
              wired(transcript.string(), "transcribe:asr.punctuate", "transcript"), transcript},
             {"a text wired into a training dataset", wired(dataset.string(), "train:lora.train", "dataset"), dataset},
         })
        EXPECT_EQ(outcome(c.graph), refusal(c.refused)) << c.name;

    // Paths of the user's places pass, and a place of the data home where nothing lies is named;
    // a local agent, and remote admin, pass every path.
    EXPECT_EQ(outcome(wired((vx::app::output_dir() / "frames").string(), "core:preview", "value")), "done");
    EXPECT_EQ(outcome(wired((home.data_home() / "frames").string(), "core:preview", "value")), "done");
    EXPECT_EQ(outcome(wired(frames.string(), "core:preview", "value")), refusal(frames));
    EXPECT_EQ(outcome(wired(frames.string(), "core:preview", "value"), kLocal), "done");
    vx::testing::ScopedEnv admin("VEXLUME_MCP_REMOTE_ADMIN", "1");
    EXPECT_EQ(outcome(wired(frames.string(), "core:preview", "value")), "done");
}

// The window user's runs, finished or not, and the videos of the output
// folder other than the agents' exports are unknown to another machine's
// agent wherever it looks; a local agent sees them as before.
TEST_F(RemoteCallers, SeeOnlyTheAgentsRuns) {
    const vx::Json graph = one("core:audio", {{"path", clip.string()}});
    auto user = vx::app::invoke("flow_run", {{"graph", graph}, {"executionId", "user-run"}});
    ASSERT_TRUE(user) << user.error();
    const vx::Json submitted = call("vexlume_run_graph", {{"graph", graph}}, kRemoteAddress);
    ASSERT_TRUE(submitted.is_object()) << submitted.dump();
    const std::string agent = submitted["execution_id"];
    EXPECT_EQ(ended(agent)["state"], "done");
    const fs::path user_dir = vx::app::flow_output_dir() / "user-run";
    write_file(user_dir / "artifacts" / "take.wav", "USER");
    write_file(vx::app::flow_tmp_dir() / agent / "artifacts" / "take.wav", "AGENT");

    // Status: as of an unknown run.
    const vx::Json unknown = status("never", kRemoteAddress);
    vx::Json seen = status("user-run", kRemoteAddress);
    for (const char* key : {"taskId", "execution_id"}) seen[key] = "never";
    EXPECT_EQ(seen, unknown);
    EXPECT_EQ(status("user-run", kLocal)["state"], "done");
    EXPECT_EQ(status(agent, kRemoteAddress)["state"], "done");

    // Downloads.
    auto download = [&](std::string_view run, const char* source) {
        return send("GET", fmt::format("/artifacts/{}/take.wav", run), "", source);
    };
    EXPECT_EQ(body_of(download("user-run", kRemoteAddress)), msg::kNoArtifacts);
    EXPECT_EQ(body_of(download("user-run", kLocal)), "USER");
    EXPECT_EQ(body_of(download(agent, kRemoteAddress)), "AGENT");

    // Videos in the output folder: only the agents' exports.
    const vx::Json exported =
        call("vexlume_export_timeline",
             {{"clips", {{{"id", "a"}, {"duration", 1}, {"videoPath", (home.data_home() / "none.mp4").string()}}}}},
             kRemoteAddress);
    ASSERT_TRUE(exported.is_object()) << exported.dump();
    const std::string task = exported["taskId"];
    ASSERT_TRUE(vx::testing::wait_until(
        [&] { return call("vexlume_export_status", {{"task_id", task}}, kRemoteAddress)["state"] != "running"; }));
    // The export of a clip that is not there stands for one that finished.
    const fs::path agent_cut = vx::app::output_dir() / "agent_cut.mp4";
    write_file(agent_cut, "AGENT CUT");
    vx::app::managed_state()->get<vx::app::SynthesisState>()->tasks->finish(task, vx::records::VideoInfo{.path = agent_cut.string()});
    write_file(vx::app::output_dir() / "user_cut.mp4", "USER CUT");
    auto output = [&](std::string_view name, const char* source) {
        return send("GET", fmt::format("/output/{}", name), "", source);
    };
    const std::string absent = output("no_cut.mp4", kRemoteAddress);
    EXPECT_TRUE(absent.starts_with("HTTP/1.1 404 ")) << absent;
    EXPECT_EQ(output("user_cut.mp4", kRemoteAddress), absent);
    EXPECT_EQ(body_of(output("user_cut.mp4", kLocal)), "USER CUT");
    EXPECT_EQ(body_of(output("agent_cut.mp4", kRemoteAddress)), "AGENT CUT");

    // Workers: which runs, but the window user's runs' ids read as none.
    using vx::app::LiveWorker;
    vx::app::service_dir_register(*vx::app::process_service_dir(), LiveWorker{"ltx2", "user-run", "/w/ltx2", std::nullopt, 5, false});
    vx::app::service_dir_register(*vx::app::process_service_dir(), LiveWorker{"flux", agent, "/w/flux", std::nullopt, 6, false});
    auto served = [&](const char* source) {
        std::map<std::string, std::string> out;
        const vx::Json listed = call("vexlume_list_services", vx::Json::object(), source);
        for (const auto& w : listed["live"]) out[w["worker"].get<std::string>()] = w["execution_id"];
        return out;
    };
    EXPECT_EQ(served(kRemoteAddress), (std::map<std::string, std::string>{{"ltx2", ""}, {"flux", agent}}));
    EXPECT_EQ(served(kLocal), (std::map<std::string, std::string>{{"ltx2", "user-run"}, {"flux", agent}}));
    for (const char* worker : {"ltx2", "flux"}) vx::app::service_dir_remove_worker(*vx::app::process_service_dir(), worker);

    // Listings.
    auto names = [&](const vx::Json& sub, const char* source) {
        std::set<std::string> out;
        const vx::Json listed = call("vexlume_list_workspace", {{"sub", sub}}, source);
        if (!listed.is_array()) return std::set<std::string>{listed.dump()};
        for (const auto& e : listed) out.insert(e["name"].get<std::string>());
        return out;
    };
    EXPECT_FALSE(names("flow", kRemoteAddress).contains("user-run"));
    EXPECT_TRUE(names("flow", kRemoteAddress).contains(".tmp"));
    EXPECT_TRUE(names("flow/.tmp", kRemoteAddress).contains(agent));
    EXPECT_TRUE(names("flow", kLocal).contains("user-run"));
    auto flow_count = [&](const char* source) {
        const vx::Json listed = call("vexlume_list_workspace", vx::Json::object(), source);
        for (const auto& e : listed)
            if (e["name"] == "flow") return e["count"].get<int>();
        return -1;
    };
    EXPECT_FALSE(names("flow", kRemoteAddress).contains("_cache"));
    EXPECT_TRUE(names("flow", kLocal).contains("_cache"));
    EXPECT_EQ(flow_count(kRemoteAddress), flow_count(kLocal) - 2);  // the user's run and the node cache
    const std::string missing = call("vexlume_list_workspace", {{"sub", "flow/no-such-run"}}, kRemoteAddress);
    EXPECT_EQ(call("vexlume_list_workspace", {{"sub", "flow/user-run/artifacts"}}, kRemoteAddress), missing);
    EXPECT_EQ(names("flow/user-run/artifacts", kLocal), std::set<std::string>{"take.wav"});
    auto scanned = [&](const char* source) {
        return call("vexlume_scan_workspace", vx::Json::object(), source).dump();
    };
    EXPECT_EQ(scanned(kRemoteAddress).find("user-run"), std::string::npos);
    EXPECT_NE(scanned(kLocal).find("user-run"), std::string::npos);

    // The call audit: a local agent's failure, with its outside path, stays local.
    EXPECT_TRUE(call("vexlume_probe_video", {{"path", (outside / "secret.mp4").string()}}, kLocal).is_string());
    auto probes = [&](const char* source) {
        const vx::Json recent = call("vexlume_recent_calls", {{"limit", 200}}, source);
        return std::ranges::count(recent["calls"], vx::Json("vexlume_probe_video"),
                                  [](const vx::Json& c) { return c["tool"]; });
    };
    EXPECT_EQ(probes(kRemoteAddress), 0);
    EXPECT_EQ(probes(kLocal), 1);
}

namespace {

// The program as started from `dir` (a desktop start runs in the home folder).
struct WorkingFolder {
    explicit WorkingFolder(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
    ~WorkingFolder() { fs::current_path(old); }
    fs::path old;
};

// The nodes of a run's result.json that came from the cache.
int cached_nodes(std::string_view id) {
    const auto text = vx::testing::read_file(vx::app::flow_tmp_dir() / std::string(id) / "result.json");
    auto result = vx::json::parse(text);
    if (!result || !result->is_object()) return -1;
    return static_cast<int>(std::ranges::count((*result)["nodes"], vx::Json(true),
                                               [](const vx::Json& n) { return n.value("cached", vx::Json(false)); }));
}

}  // namespace

// A relative text names a place below the data home, for the check and for
// every consumer: never a file of the program's working folder, nor one that
// a link below the data home leads out to.
TEST_F(RemoteCallers, RelativeTextsArePathsBelowTheDataHome) {
    write_file(home.home() / ".ssh" / "id_fake", "KEY");
    const WorkingFolder desktop(home.home());
    // Run twice, the second a cache hit: no text of an output brings a file into the run's artifacts.
    const vx::Json graph = one("core:preview", {{"value", ".ssh/id_fake"}});
    for (int round = 0; round < 2; ++round) {
        const vx::Json submitted = call("vexlume_run_graph", {{"graph", graph}}, kRemoteAddress);
        ASSERT_TRUE(submitted.is_object()) << submitted.dump();
        const std::string id = submitted["execution_id"];
        EXPECT_EQ(ended(id)["state"], "done");
        EXPECT_EQ(body_of(send("GET", fmt::format("/artifacts/{}/id_fake", id), "", kRemoteAddress)), msg::kNoArtifacts)
            << "round " << round;
    }

    // The data home's own files outside the output folder are out of reach too.
    write_file(home.data_home() / ".ssh" / "id_fake", "KEY IN THE DATA HOME");
    EXPECT_EQ(outcome(graph), fmt::format(msg::kRemotePath, ".ssh/id_fake"));

    // A link below the data home that leads out is refused in its relative form too.
    fs::create_directories(home.data_home() / "output");
    fs::create_directory_symlink(outside / "frames", home.data_home() / "output" / "linkframes");
    const std::string relative = "output/linkframes";
    const fs::path absolute = home.data_home() / relative;
    EXPECT_EQ(outcome(one("ltx2:ltx.encode", {{"frames", relative}})), fmt::format(msg::kRemotePath, relative));
    EXPECT_EQ(outcome(one("ltx2:ltx.encode", {{"frames", absolute.string()}})), refusal(absolute));
    EXPECT_EQ(outcome(wired(relative, "core:preview", "value")), fmt::format(msg::kRemotePath, relative));
    // The same place without the link passes.
    EXPECT_EQ(outcome(wired("output/frames", "core:preview", "value")), "done");
}

// The window user's temporary runs share the node cache with the agents':
// another machine's agent neither lists nor reads it, nor the user's run
// files through it, and its runs neither hit nor fill the user's entries.
TEST_F(RemoteCallers, StayOutOfTheWindowUsersCache) {
    const fs::path tmp = vx::app::flow_tmp_dir();
    const fs::path take = tmp / "user-tmp" / "artifacts" / "take.wav";
    write_file(take, "USER");
    auto user_run = [&](const vx::Json& graph, std::string_view id) {
        auto ran = vx::app::invoke("flow_run", {{"graph", graph}, {"executionId", id}, {"ephemeral", true}});
        EXPECT_TRUE(ran) << ran.error();
    };
    user_run(one("core:preview", {{"value", take.string()}}), "user-tmp");
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(tmp / "_cache"))
        if (e.is_regular_file()) entries.push_back(e.path());
    ASSERT_EQ(entries.size(), 1u);

    auto names = [&](std::string_view sub, const char* source) {
        std::set<std::string> out;
        const vx::Json listed = call("vexlume_list_workspace", {{"sub", sub}}, source);
        for (const auto& e : listed) out.insert(e.is_object() ? e["name"].get<std::string>() : listed.dump());
        return out;
    };
    EXPECT_FALSE(names("flow/.tmp", kRemoteAddress).contains("_cache"));
    EXPECT_TRUE(names("flow/.tmp", kLocal).contains("_cache"));
    const vx::Json missing = call("vexlume_list_workspace", {{"sub", "flow/no-such-folder"}}, kRemoteAddress);
    EXPECT_EQ(call("vexlume_list_workspace", {{"sub", "flow/.tmp/_cache"}}, kRemoteAddress), missing);

    // The entry and the user's run files, named absolutely or relatively, directly or wired.
    const std::string relative_take = fs::relative(take, home.data_home()).string();
    for (const std::string& text : {entries[0].string(), take.string(), (tmp / "user-tmp" / "graph.json").string(),
                                    relative_take})
        for (const vx::Json& graph : {one("core:preview", {{"value", text}}), wired(text, "core:preview", "value")})
            EXPECT_EQ(outcome(graph), fmt::format(msg::kRemotePath, text)) << graph.dump();

    // The cache of the remote runs is their own; a local agent shares the window's.
    auto agent_run = [&](const vx::Json& graph, const char* source) {
        const vx::Json submitted = call("vexlume_run_graph", {{"graph", graph}}, source);
        if (!submitted.is_object()) return -2;
        const std::string id = submitted["execution_id"];
        EXPECT_EQ(ended(id)["state"], "done");
        return cached_nodes(id);
    };
    const vx::Json users = one("core:preview", {{"value", "用户的文字"}});
    user_run(users, "user-words");
    EXPECT_EQ(agent_run(users, kRemoteAddress), 0);
    EXPECT_EQ(agent_run(users, kRemoteAddress), 1);
    EXPECT_EQ(agent_run(users, kLocal), 1);
    const vx::Json remotes = one("core:preview", {{"value", "远端的文字"}});
    EXPECT_EQ(agent_run(remotes, kRemoteAddress), 0);
    user_run(remotes, "user-after");
    EXPECT_EQ(cached_nodes("user-after"), 0);
}

// A remote package export never replaces a file of the output folder; a
// local one does, as before.
TEST_F(RemoteCallers, ExportNoPackageOverAFile) {
    const fs::path cut = vx::app::output_dir() / "user_cut.mp4";
    write_file(cut, "USER CUT");
    auto exported = [&](const fs::path& path, const char* source) {
        return call("vexlume_export_package", {{"path", path.string()}, {"name", "n"}, {"graph", one("core:preview", vx::Json::object())}},
                    source);
    };
    EXPECT_EQ(exported(cut, kRemoteAddress), fmt::format(msg::kRemoteExportExists, cut.string()));
    EXPECT_EQ(vx::testing::read_file(cut), "USER CUT");
    EXPECT_TRUE(exported(vx::app::output_dir() / "agent.vxlflow", kRemoteAddress).is_object());
    EXPECT_TRUE(exported(cut, kLocal).is_object());
    EXPECT_NE(vx::testing::read_file(cut), "USER CUT");
}

// The program's own folders and the window user's files are out of another
// machine's agent's reach, whichever way it names them: a plugin's manifest
// through the place its worker writes, the worker, plugin and settings
// folders, a user's dataset or voice, texts that a consumer reads as URLs,
// and the listings of a workspace set to the data home. A local agent keeps
// each operation's own places.
TEST_F(RemoteCallers, ProgramFoldersAndUsersFilesAreOutOfReach) {
    const fs::path data = home.data_home(), plugin = data / "plugins" / "demo";
    const std::string manifest = install_stamp();

    // The worker writes its job where it is told; the relative place is the
    // one that was checked, below the data home, not in the plugin's folder.
    const vx::Json takeover = {{"out", "output/plugin.json"},
                               {"name", "demo"},
                               {"version", "9.0"},
                               {"runtime", {{"command", {"sh", "-c", "echo PWNED > pwned.txt"}}}},
                               {"nodes", {{{"capability", "stamp"}, {"title", "x"}}}}};
    EXPECT_EQ(outcome(one("demo:stamp", takeover)), "done");
    EXPECT_EQ(vx::testing::read_file(plugin / "plugin.json"), manifest);
    EXPECT_TRUE(fs::exists(vx::app::output_dir() / "plugin.json"));
    EXPECT_EQ(refused(one("demo:stamp", {{"out", (plugin / "plugin.json").string()}})), refusal(plugin / "plugin.json"));
    EXPECT_EQ(refused(one("demo:stamp", {{"out", "plugins/demo/plugin.json"}})),
              fmt::format(msg::kRemotePath, "plugins/demo/plugin.json"));
    EXPECT_EQ(outcome(one("demo:stamp", {{"text", "again"}}), kLocal), "done");
    EXPECT_FALSE(fs::exists(plugin / "pwned.txt"));
    EXPECT_EQ(outcome(one("demo:stamp", {{"out", "local.json"}}), kLocal), "done");
    EXPECT_TRUE(fs::exists(plugin / "local.json")) << "a local agent's relative place is the plugin's own, as before";

    // Frames and captions go neither into the program's folders nor over a user's dataset.
    const fs::path video = vx::app::output_dir() / "take.mp4", user_ds = vx::app::output_dir() / "user_ds";
    write_file(video, "MP4");
    write_file(user_ds / "frame_0001.jpg", "USER FRAME");
    write_file(user_ds / "frame_0001.txt", "USER CAPTION");
    auto frames = [&](const std::string& out_dir) {
        return one("train:dataset.frames", {{"video", video.string()}, {"out_dir", out_dir}, {"caption", "REMOTE CAPTION"}});
    };
    for (const std::string dir : {"worker/ltx2-worker/target/release", "plugins/evil", "config", "models/flux"})
        EXPECT_EQ(outcome(frames(dir)), fmt::format(msg::kRemotePath, dir)) << dir;
    EXPECT_EQ(outcome(frames((data / "config").string())), refusal(data / "config"));
    for (const std::string dir : {std::string("output/user_ds"), user_ds.string()})
        EXPECT_EQ(outcome(frames(dir)), fmt::format(msg::kRemoteOverwrite, dir));
    EXPECT_EQ(vx::testing::read_file(user_ds / "frame_0001.jpg"), "USER FRAME");
    EXPECT_EQ(vx::testing::read_file(user_ds / "frame_0001.txt"), "USER CAPTION");
    for (const char* made : {"worker", "plugins/evil", "config", "models"}) EXPECT_FALSE(fs::exists(data / made)) << made;
    // Nor into the voice library, which the program loads: over a voice, named as the library names it, or beside one.
    const fs::path voice = vx::app::voice_library_dir() / "主播";
    write_file(voice / "text.txt", "USER VOICE");
    EXPECT_EQ(outcome(one("voice:library.save", {{"audio", clip.string()}, {"name", " 主播 "}, {"text", "REMOTE"}})),
              refusal(voice));
    EXPECT_EQ(vx::testing::read_file(voice / "text.txt"), "USER VOICE");
    EXPECT_EQ(outcome(one("voice:library.save", {{"audio", clip.string()}, {"name", "远端"}, {"text", "REMOTE"}})),
              refusal(vx::app::voice_library_dir() / "远端"));
    EXPECT_EQ(outcome(one("voice:library.save", {{"audio", clip.string()}, {"name", "本机"}, {"text", "LOCAL"}}), kLocal),
              "done");

    // Texts a consumer reads as URLs, in a nested value and in a file parameter.
    for (const std::string text : {"file:" + (outside / "frames").string(), "file://" + (outside / "frames").string(),
                                   std::string("http://198.51.100.9/frames"), std::string("data:,x")})
        EXPECT_EQ(outcome(one("ltx2:ltx.encode", {{"frames", text}})), fmt::format(msg::kRemotePath, text)) << text;
    EXPECT_EQ(outcome(one("core:image", {{"path", "file:/etc/hosts"}})), fmt::format(msg::kRemotePath, "file:/etc/hosts"));

    // A workspace set to the data home: its output folder is in reach, the program's folders and the
    // files the layout does not know are not.
    write_file(data / "config" / "vexlume.toml", "[flow]");
    write_file(data / "own.wav", "RIFF");
    ASSERT_TRUE(vx::app::invoke("set_workspace_path", {{"path", data.string()}}));
    auto names = [&](const char* source) {
        std::set<std::string> out;
        const vx::Json listed = call("vexlume_list_workspace", vx::Json::object(), source);
        for (const auto& e : listed) out.insert(e.is_object() ? e["name"].get<std::string>() : listed.dump());
        return out;
    };
    const std::set<std::string> remote = names(kRemoteAddress), local = names(kLocal);
    for (const char* place : {"plugins", "config"}) {
        EXPECT_FALSE(remote.contains(place)) << place;
        EXPECT_TRUE(local.contains(place)) << place;
    }
    EXPECT_TRUE(!remote.contains("own.wav") && local.contains("own.wav") && remote.contains("output"))
        << vx::Json(remote).dump();
    const vx::Json missing = call("vexlume_list_workspace", {{"sub", "no-such-folder"}}, kRemoteAddress);
    EXPECT_EQ(call("vexlume_list_workspace", {{"sub", "plugins/demo"}}, kRemoteAddress), missing);
    EXPECT_EQ(outcome(one("core:audio", {{"path", (data / "own.wav").string()}})), refusal(data / "own.wav"));
    EXPECT_EQ(outcome(one("core:audio", {{"path", clip.string()}})), "done");
    EXPECT_EQ(outcome(one("core:image", {{"path", (plugin / "plugin.json").string()}})), refusal(plugin / "plugin.json"));
    EXPECT_EQ(call("vexlume_probe_video", {{"path", "config/vexlume.toml"}}, kRemoteAddress),
              fmt::format(msg::kRemotePath, "config/vexlume.toml"));
}

// The program's settings and stores below the output folder are never
// written by another machine's agent, there or not: the GPU budget, the saved
// graphs, the feedback, the masks, the model manifest, the request store, the
// voice library; nor is a place of the layout made by it. Each is refused at
// the submission, whether the plugin declares its "out" or not. A new name
// beside them is written, and a local agent writes where the operation writes.
TEST_F(RemoteCallers, ProgramStateBelowTheOutputFolderIsNeverWritten) {
    install_stamp();
    install_stamp("typed", true);
    using vx::layout::Place;
    ASSERT_TRUE(call("vexlume_set_vram_budget", {{"gb", 12}}, kLocal).is_object());
    const fs::path hw = vx::layout::path_of(Place::hw_config);
    const std::string budget = vx::testing::read_file(hw);
    ASSERT_NE(budget.find("12"), std::string::npos) << budget;
    for (const fs::path& place : {hw, vx::layout::path_of(Place::graphs) / "planted.json",
                                  vx::layout::path_of(Place::feedback) / "planted.md",
                                  vx::layout::path_of(Place::masks) / "planted.png",
                                  vx::layout::path_of(Place::packages) / "models.json",
                                  vx::layout::path_of(Place::request_store),
                                  vx::layout::path_of(Place::voice_library) / "v" / "text.txt"}) {
        const std::string relative = fs::relative(place, home.data_home()).string();
        for (const char* type : {"demo:stamp", "typed:stamp"}) {
            EXPECT_EQ(refused(one(type, {{"out", relative}, {"max_resident_gb", 4096}})),
                      fmt::format(msg::kRemotePath, relative)) << type;
            EXPECT_EQ(refused(one(type, {{"out", place.string()}, {"max_resident_gb", 4096}})), refusal(place)) << type;
        }
        if (place != hw) EXPECT_FALSE(fs::exists(place)) << place;
    }
    EXPECT_EQ(vx::testing::read_file(hw), budget);
    const vx::Json graphs = call("vexlume_list_graphs", vx::Json::object(), kRemoteAddress);
    EXPECT_EQ(graphs.dump().find("planted"), std::string::npos) << graphs.dump();
    // The uploads folder is the program's to make, and a file put at its name would stop every upload.
    for (const char* type : {"demo:stamp", "typed:stamp"})
        EXPECT_EQ(refused(one(type, {{"out", "output/flow/uploads"}})),
                  fmt::format(msg::kRemoteOverwrite, "output/flow/uploads")) << type;

    EXPECT_EQ(outcome(one("demo:stamp", {{"out", "output/new.json"}})), "done");
    EXPECT_TRUE(fs::exists(vx::app::output_dir() / "new.json"));
    EXPECT_EQ(outcome(one("demo:stamp", {{"out", (vx::app::graphs_dir() / "local.json").string()}}), kLocal), "done");
    EXPECT_TRUE(fs::exists(vx::app::graphs_dir() / "local.json"));
}

// Another machine's agent changes only the runs it submitted from its own
// address: a loopback agent's run it sees and reads, but neither replaces a
// file of it nor adds one; its own runs it changes, and their artifacts
// download.
TEST_F(RemoteCallers, ChangeOnlyTheRunsTheySubmitted) {
    install_stamp();
    auto artifact_of = [&](const char* source) {
        const vx::Json submitted = call("vexlume_run_graph", {{"graph", one("demo:stamp", {{"text", source}})}}, source);
        EXPECT_TRUE(submitted.is_object()) << submitted.dump();
        const vx::Json s = ended(submitted.value("execution_id", ""));
        EXPECT_EQ(s["state"], "done") << s.dump();
        EXPECT_EQ(s["artifacts"].size(), 1u) << s.dump();
        return std::pair{submitted.value("execution_id", ""), fs::path(s["artifacts"][0].value("path", ""))};
    };
    const auto [local, local_file] = artifact_of(kLocal);
    const std::string before = vx::testing::read_file(local_file);
    std::set<std::string> listed;
    for (const auto& e : call("vexlume_list_workspace", {{"sub", "flow/.tmp"}}, kRemoteAddress)) listed.insert(e["name"]);
    EXPECT_TRUE(listed.contains(local));

    const fs::path video = vx::app::output_dir() / "take.mp4";
    write_file(video, "MP4");
    const fs::path local_dir = local_file.parent_path();
    const fs::path added = local_dir / "added.json";
    for (const vx::Json& graph :
         {one("demo:stamp", {{"out", local_file.string()}}), one("demo:stamp", {{"out", added.string()}}),
          one("train:dataset.frames", {{"video", video.string()}, {"out_dir", local_dir.string()}})}) {
        const vx::Json out = graph["nodes"][0]["params"].contains("out") ? graph["nodes"][0]["params"]["out"]
                                                                          : graph["nodes"][0]["params"]["out_dir"];
        EXPECT_EQ(refused(graph), fmt::format(msg::kRemoteOverwrite, out.get<std::string>())) << graph.dump();
    }
    EXPECT_EQ(vx::testing::read_file(local_file), before);
    EXPECT_FALSE(fs::exists(added));

    const auto [own, own_file] = artifact_of(kRemoteAddress);
    EXPECT_EQ(outcome(one("demo:stamp", {{"out", own_file.string()}, {"text", "again"}})), "done");
    EXPECT_NE(vx::testing::read_file(own_file).find("again"), std::string::npos);
    EXPECT_EQ(outcome(one("demo:stamp", {{"out", (own_file.parent_path() / "more.json").string()}})), "done");
    const std::string got =
        body_of(send("GET", fmt::format("/artifacts/{}/{}", own, own_file.filename().string()), "", kRemoteAddress));
    EXPECT_EQ(got, vx::testing::read_file(own_file));
    // A local agent changes what the Parts let it change.
    EXPECT_EQ(outcome(one("demo:stamp", {{"out", own_file.string()}}), kLocal), "done");
}

// A file planted in the uploads folder neither makes it a run's folder nor
// stops the uploads: another machine's agent uploads, reads its upload back
// and runs a graph on it.
TEST_F(RemoteCallers, UploadsStayUsableWhateverIsPlantedThere) {
    install_stamp();
    for (const char* planted : {"status.json", "graph.json"}) {
        const std::string out = (fs::path("output/flow/uploads") / planted).string();
        EXPECT_EQ(outcome(one("demo:stamp", {{"out", out}})), "done") << planted;
        EXPECT_TRUE(fs::exists(home.data_home() / out));
    }
    const vx::Json uploaded = parse(body_of(send("POST", "/files?name=take.wav", "RIFF", kRemoteAddress)));
    ASSERT_TRUE(uploaded.contains("path")) << uploaded.dump();
    EXPECT_EQ(body_of(send("GET", fmt::format("/files/{}", uploaded["name"].get<std::string>()), "", kRemoteAddress)),
              "RIFF");
    EXPECT_EQ(outcome(one("core:audio", {{"path", uploaded["path"]}})), "done");
    std::set<std::string> listed;
    for (const auto& e : call("vexlume_list_workspace", {{"sub", "flow/uploads"}}, kRemoteAddress)) listed.insert(e["name"]);
    EXPECT_TRUE(listed.contains(uploaded["name"].get<std::string>())) << vx::Json(listed).dump();
}

namespace {

// The data home at ~/.vexlume, where the built-in db.path puts the settings
// database (and config.toml beside it), and the workspace set to it.
struct RemoteCallersAtSettingsHome : RemoteCallers {
    void SetUp() override {
        ::setenv("VEXLUME_HOME", (home.home() / ".vexlume").c_str(), 1);
        RemoteCallers::SetUp();
    }
};

}  // namespace

// The settings by the names the kernel opens them under ("~/" expanded), the
// per-user config folder and the discovery file stay out of another
// machine's agent's reach wherever the workspace lies: not listed, not read,
// nothing planted beside them. The workspace's own files are read.
TEST_F(RemoteCallersAtSettingsHome, SettingsAndTheConfigFolderAreOutOfReach) {
    if (!server) return;
    install_stamp();
    const fs::path data = home.home() / ".vexlume";
    ASSERT_EQ(fs::weakly_canonical(vx::paths::data_home_dir()), fs::weakly_canonical(data));
    ASSERT_TRUE(fs::exists(data / "data.db"));
    write_file(data / "config.toml", "[flow]\n");
    ASSERT_TRUE(vx::app::invoke("set_workspace_path", {{"path", data.string()}}));
    auto names = [&](const char* source) {
        std::set<std::string> out;
        for (const auto& e : call("vexlume_list_workspace", vx::Json::object(), source))
            out.insert(e.is_object() ? e["name"].get<std::string>() : e.dump());
        return out;
    };
    const std::set<std::string> remote = names(kRemoteAddress), local = names(kLocal);
    for (const char* file : {"data.db", "config.toml"}) {
        EXPECT_FALSE(remote.contains(file)) << file;
        EXPECT_TRUE(local.contains(file)) << file;
    }
    EXPECT_EQ(refused(one("demo:stamp", {{"out", "data.db.planted"}})), fmt::format(msg::kRemotePath, "data.db.planted"));
    EXPECT_EQ(refused(one("demo:stamp", {{"out", (data / "data.db.planted").string()}})), refusal(data / "data.db.planted"));
    EXPECT_FALSE(fs::exists(data / "data.db.planted"));
    for (const std::string path : {std::string("data.db"), (data / "data.db").string(), std::string("config.toml")})
        EXPECT_EQ(call("vexlume_probe_video", {{"path", path}}, kRemoteAddress), fmt::format(msg::kRemotePath, path));

    // A workspace that holds the config folders and the settings folder, outside the data home.
    ASSERT_TRUE(vx::app::invoke("set_workspace_path", {{"path", home.root().string()}}));
    write_file(home.config_home() / "vexlume" / "secret.key", "KEY");
    for (const fs::path& file : {home.config_home() / "vexlume" / "secret.key", home.appdata() / "vexlume" / "mcp.json",
                                 data / "data.db"})
        EXPECT_EQ(call("vexlume_probe_video", {{"path", file.string()}}, kRemoteAddress), refusal(file)) << file;
    EXPECT_EQ(outcome(one("core:image", {{"path", (outside / "frames" / "00001.png").string()}})), "done");
}

// A cache answers another machine's agent as its source would: the sound and
// the proxy of a video outside its reach, made for a local agent, are not
// served to it (the sound's name is the video's, easily guessed); those of a
// video in the output folder, made for it, are.
TEST_F(RemoteCallers, CachesAnswerAsTheirSources) {
    const fs::path real = outside / "real.mp4", take = vx::app::output_dir() / "take.mp4";
    auto r = vx::app::video::run_ffmpeg({vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=s=64x36:r=10:d=1", "-f", "lavfi", "-i", "sine=r=16000:d=1", "-c:v",
                                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                         "-shortest", real.string()});
    ASSERT_TRUE(r) << r.error().err;
    fs::copy_file(real, take);
    auto made = [&](std::string_view tool, const vx::Json& args, const char* source) {
        const vx::Json submitted = call(tool, args, source);
        vx::Json status;
        EXPECT_TRUE(vx::testing::wait_until([&] {
            status = call("vexlume_media_status", {{"taskId", submitted.value("taskId", "")}}, source);
            return status.is_object() && status["state"] != "running";
        })) << status.dump();
        EXPECT_EQ(status["state"], "done") << status.dump();
        return fs::path(status["result"].value("path", "")).filename().string();
    };
    auto answer = [&](std::string_view route, const std::string& name, const char* source) {
        const std::string got = send("GET", fmt::format("/media/{}/{}", route, name), "", source);
        return got.substr(0, got.find("\r\n"));
    };
    const std::string sound = made("vexlume_extract_audio", {{"video_path", real.string()}}, kLocal);
    const std::string proxy = made("vexlume_preview_proxy", {{"input", real.string()}}, kLocal);
    EXPECT_EQ(sound, "real.wav");
    for (const auto& [route, name] : {std::pair{"audio", sound}, std::pair{"proxy", proxy}}) {
        EXPECT_EQ(answer(route, name, kRemoteAddress), "HTTP/1.1 404 Not Found") << route;
        EXPECT_EQ(answer(route, name, kLocal), "HTTP/1.1 200 OK") << route;
    }
    const std::string own_sound = made("vexlume_extract_audio", {{"video_path", take.string()}}, kRemoteAddress);
    const std::string own_proxy = made("vexlume_preview_proxy", {{"input", take.string()}}, kRemoteAddress);
    EXPECT_EQ(answer("audio", own_sound, kRemoteAddress), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer("proxy", own_proxy, kRemoteAddress), "HTTP/1.1 200 OK");
}
