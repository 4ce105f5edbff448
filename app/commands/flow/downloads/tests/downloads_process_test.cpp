// The download commands through vxinvoke against the stand-in program: a
// package-imported model fetched and verified (--wait --events), a session
// that lists and cancels a running download, planted working files, a kill
// between files, and a wrong file found under its final name.
#include "vx/deadline.h"
#include "vx/file.h"
#include "vx/http_client/part_fetch_messages.h"
#include "vx/json.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DownloadCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = home_.root() / "srv";
        fs::create_directories(dir_);
        ASSERT_TRUE(write_file(dir_ / "a.bin", std::string(300000, 'q')));
    }
    void TearDown() override {
        if (server_.valid()) {
            (void)server_.signal(SIGTERM);
            (void)server_.wait();
        }
    }
    // Starts the stand-in program with `routes`; returns its base address.
    std::string serve(Json routes) {
        EXPECT_TRUE(write_file(dir_ / "script.json", json::write(Json{{"routes", std::move(routes)}})));
        ProcessOptions o;
        o.argv = {VX_HTTP_STANDIN, "--script", (dir_ / "script.json").string(), "--port-file",
                  (dir_ / "port").string(), "--log", (dir_ / "log.jsonl").string()};
        auto p = Process::start(std::move(o));
        EXPECT_TRUE(p);
        server_ = std::move(*p);
        EXPECT_TRUE(testing::wait_until([&] { return fs::exists(dir_ / "port"); }));
        return "http://127.0.0.1:" + std::to_string(std::stoi(*read_file(dir_ / "port")));
    }
    // The supplementary manifest, as a package import leaves it: one file
    // a.bin, or {name, url, sha256} for each file.
    void import_model(const std::string& url, const std::string& sha256) { import_files({{"a.bin", url, sha256}}); }
    void import_files(const std::vector<std::array<std::string, 3>>& files) {
        Json entries = Json::array(), urls = Json::array();
        for (const auto& [name, url, sha256] : files) {
            Json file = {{"target", "pkg/" + name}};
            if (!sha256.empty()) file["sha256"] = sha256;
            entries.push_back(file);
            urls.push_back({{"name", name}, {"url", url}});
        }
        Json catalog = {{"version", 1},
                        {"models", Json::array({{{"id", "pkg-model"},
                                                 {"title", "包模型"},
                                                 {"files", entries},
                                                 {"sources", Json::array({{{"kind", "url"},
                                                                           {"dest", "pkg"},
                                                                           {"urls", urls}}})}}})}};
        const fs::path p = home_.data_home() / "output" / "flow" / "packages" / "models.json";
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(write_file(p, json::write(catalog)));
    }
    // A vxinvoke session whose events go to events.jsonl.
    std::expected<Process, std::string> session() const {
        ProcessOptions o;
        o.argv = {VX_VXINVOKE_EXE, "--events", (home_.root() / "events.jsonl").string(), "--session"};
        o.stdin_mode = StdinMode::Pipe;
        return Process::start(std::move(o));
    }
    // One command line to a session, and its reply line.
    static std::string ask(Process& s, const std::string& line) {
        EXPECT_TRUE(s.write_line(line));
        return s.read_line(testing::work_deadline()).value_or("<none>");
    }
    std::vector<Json> model_events() const {
        std::vector<Json> out;
        std::istringstream lines(read_file(home_.root() / "events.jsonl").value_or(""));
        for (std::string line; std::getline(lines, line);) {
            Json e = *json::parse(line);
            if (e["event"] == "flow://model") out.push_back(e["payload"]);
        }
        return out;
    }
    testing::TestHome home_;
    fs::path dir_;
    Process server_;
};

// The digest of a file, computed by the system's sha256sum.
std::string sha256sum(const fs::path& file) {
    ProcessOptions hash;
    hash.argv = {"sha256sum", file.string()};
    auto sum = Process::start(std::move(hash));
    EXPECT_TRUE(sum);
    auto out = sum->collect();
    EXPECT_TRUE(out);
    return out->out.substr(0, 64);
}

TEST_F(DownloadCommands, DownloadsAndVerifiesAnImportedModel) {
    const std::string base = serve(Json::array({{{"path", "/a.bin"}, {"file", (dir_ / "a.bin").string()}}}));
    import_model(base + "/a.bin", sha256sum(dir_ / "a.bin"));

    ProcessOptions o;
    o.argv = {VX_VXINVOKE_EXE, "--events", (home_.root() / "events.jsonl").string(), "--wait", "30",
              "flow_download_model", R"({"modelId":"pkg-model"})"};
    auto run = Process::start(std::move(o));
    ASSERT_TRUE(run);
    auto done = run->collect();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->status.success()) << done->err;
    EXPECT_EQ(done->out, "null\n");

    std::vector<std::string> phases;
    for (const auto& e : model_events())
        if (e["phase"] != "progress") phases.push_back(e["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"start", "file_done", "verifying", "done"}));
    EXPECT_EQ(read_file(home_.data_home() / "models" / "pkg" / "a.bin").value_or(""), std::string(300000, 'q'));
    auto log = *json::parse(read_file(dir_ / "log.jsonl").value_or("{}"));
    EXPECT_EQ(log["user_agent"], "vexlume/0.1.7");
    EXPECT_TRUE(log["range"].is_null());
}

TEST_F(DownloadCommands, ASessionListsAndCancelsARunningDownload) {
    const std::string base = serve(Json::array(
        {{{"path", "/a.bin"}, {"file", (dir_ / "a.bin").string()}, {"stall_after", 1000}, {"stall_ms", 60000}}}));
    import_model(base + "/a.bin", "");
    auto s = session();
    ASSERT_TRUE(s);
    auto call = [&](std::string line) { return ask(*s, line); };
    EXPECT_EQ(call(R"(flow_download_model {"modelId":"pkg-model"})"), "ok null");
    EXPECT_EQ(call(R"(flow_download_model {"modelId":"pkg-model"})"), R"(err "模型「包模型」正在下载中")");
    EXPECT_EQ(call("flow_list_model_downloads {}"), R"(ok ["pkg-model"])");
    // The part file is made when the body begins; cancelling once it holds
    // some shows that a cancelled download keeps what it has.
    const fs::path part = home_.data_home() / "models" / "pkg" / "a.bin.part";
    ASSERT_TRUE(testing::wait_until([&] {
        std::error_code ec;
        const auto size = fs::file_size(part, ec);
        return !ec && size > 0;
    }));
    EXPECT_EQ(call(R"(flow_cancel_model_download {"modelId":"pkg-model"})"), "ok true");
    EXPECT_EQ(call(R"(flow_cancel_model_download {"modelId":"other"})"), "ok false");
    ASSERT_TRUE(testing::wait_until([&] { return call("flow_list_model_downloads {}") == "ok []"; }));
    s->close_stdin();
    ASSERT_TRUE(s->wait());
    auto ev = model_events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), (Json{{"model_id", "pkg-model"}, {"target", ""}, {"file_index", 0}, {"file_count", 0},
                               {"downloaded", 0}, {"total", 0}, {"phase", "cancelled"}, {"message", "下载已取消"}}));
    EXPECT_TRUE(fs::exists(part));
}

// Working files planted beside a model: a FIFO as the .part, a FIFO as the
// validator beside a resumable .part, a link as the validator (its target's
// bytes would go out as If-Range). Each ends the download at once with its
// reason and no request, the model leaves the running list, and once the
// planted file is gone the same session downloads the model.
TEST_F(DownloadCommands, APlantedWorkingFileEndsTheDownloadAtOnce) {
    const std::string base = serve(Json::array({{{"path", "/a.bin"}, {"file", (dir_ / "a.bin").string()}}}));
    import_model(base + "/a.bin", "");
    const fs::path models = home_.data_home() / "models" / "pkg";
    const fs::path part = models / "a.bin.part", etag = models / "a.bin.part.etag";
    const fs::path secret = home_.root() / "secret.txt";
    ASSERT_TRUE(write_file(secret, "precious"));
    auto s = session();
    ASSERT_TRUE(s);
    auto call = [&](std::string line) { return ask(*s, line); };
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path odd;
    } cases[] = {
        {"FIFO as the .part", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }, part},
        {"FIFO as the validator",
         [&] {
             ASSERT_TRUE(write_file(part, std::string(1000, 'q')));
             ASSERT_EQ(::mkfifo(etag.c_str(), 0600), 0);
         },
         etag},
        {"link as the validator",
         [&] {
             ASSERT_TRUE(write_file(part, std::string(1000, 'q')));
             fs::create_symlink(secret, etag);
         },
         etag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models);
        fs::create_directories(models);
        c.plant();
        EXPECT_EQ(call(R"(flow_download_model {"modelId":"pkg-model"})"), "ok null");
        if (!testing::wait_until([&] { return call("flow_list_model_downloads {}") == "ok []"; }, 20s)) {
            ADD_FAILURE() << "the download still runs";
            EXPECT_EQ(call(R"(flow_cancel_model_download {"modelId":"pkg-model"})"), "ok true");
            EXPECT_TRUE(testing::wait_until([&] { return call("flow_list_model_downloads {}") == "ok []"; }, 5s))
                << "a cancel does not end it";
            break;
        }
        const auto ev = model_events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back()["phase"], "error");
        EXPECT_EQ(ev.back()["message"],
                  fmt::format(fmt::runtime(http_client::msg::kOpenPartFailed), c.odd.string(), http_client::msg::kNotPlainFile));
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.odd)));  // left as it was found
        EXPECT_EQ(read_file(secret).value_or(""), "precious");
        EXPECT_EQ(read_file(dir_ / "log.jsonl").value_or(""), "");  // nothing was asked
        fs::remove(c.odd);
        EXPECT_EQ(call(R"(flow_download_model {"modelId":"pkg-model"})"), "ok null");
        EXPECT_TRUE(testing::wait_until([&] { return call("flow_list_model_downloads {}") == "ok []"; }));
        EXPECT_EQ(model_events().back()["message"], "1 个文件下载完成");
        EXPECT_EQ(read_file(models / "a.bin").value_or(""), std::string(300000, 'q'));
        fs::remove(dir_ / "log.jsonl");
    }
    if (!s->try_wait()) (void)s->signal(SIGKILL);
    (void)s->wait();
}

// The program killed while the second file of an entry downloads: the first
// one is under its final name only if its digest is right, so the next
// runs neither call it in place nor skip it.
TEST_F(DownloadCommands, AKillBetweenFilesLeavesNoWrongFileUnderItsName) {
    ASSERT_TRUE(write_file(dir_ / "b.bin", std::string(200000, 'b')));
    const std::string good = sha256sum(dir_ / "a.bin");
    const std::string base = serve(Json::array(
        {{{"path", "/a.bin"}, {"file", (dir_ / "a.bin").string()}, {"flip_byte", 1000}},
         {{"path", "/b.bin"}, {"file", (dir_ / "b.bin").string()}, {"stall_after", 1000}, {"stall_ms", 60000}}}));
    import_files({{"a.bin", base + "/a.bin", good}, {"b.bin", base + "/b.bin", ""}});
    const fs::path models = home_.data_home() / "models" / "pkg";
    ProcessOptions o;
    o.argv = {VX_VXINVOKE_EXE, "--events", (home_.root() / "events.jsonl").string(), "--wait", "60",
              "flow_download_model", R"({"modelId":"pkg-model"})"};
    auto run = Process::start(std::move(o));
    ASSERT_TRUE(run);
    // Killed once the second file is on its way, or found ended at the first.
    ASSERT_TRUE(testing::wait_until([&] {
        return fs::exists(models / "b.bin.part") || run->try_wait().has_value();
    }));
    (void)run->signal(SIGKILL);
    (void)run->wait();
    EXPECT_FALSE(fs::exists(models / "a.bin"));
    EXPECT_FALSE(fs::exists(models / "a.bin.part"));

    // The next run with a sound server fetches both and verifies them.
    (void)server_.signal(SIGTERM);
    (void)server_.wait();
    fs::remove(dir_ / "port");
    const std::string again = serve(Json::array({{{"path", "/a.bin"}, {"file", (dir_ / "a.bin").string()}},
                                                 {{"path", "/b.bin"}, {"file", (dir_ / "b.bin").string()}}}));
    import_files({{"a.bin", again + "/a.bin", good}, {"b.bin", again + "/b.bin", ""}});
    fs::remove(home_.root() / "events.jsonl");
    ProcessOptions second;
    second.argv = {VX_VXINVOKE_EXE, "--events", (home_.root() / "events.jsonl").string(), "--wait", "30",
                   "flow_download_model", R"({"modelId":"pkg-model"})"};
    auto done = Process::start(std::move(second));
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->collect());
    auto ev = model_events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["message"], "2 个文件下载完成");
    EXPECT_EQ(sha256sum(models / "a.bin"), good);
}

// A wrong file under its final name, as a build that renamed before it
// verified could leave it: the model list does not call it ready, the next
// download hashes it, fetches it again and records it, and the one after
// neither hashes nor fetches.
TEST_F(DownloadCommands, AnUnverifiedWrongFileIsNotReadyAndIsFetchedAgain) {
    const std::string good = sha256sum(dir_ / "a.bin");
    import_model(serve(Json::array({{{"path", "/a.bin"}, {"file", (dir_ / "a.bin").string()}}})) + "/a.bin", good);
    const fs::path file = home_.data_home() / "models" / "pkg" / "a.bin";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_file(file, "left by an older build"));
    auto invoke = [&](std::vector<std::string> args) {
        fs::remove(home_.root() / "events.jsonl");
        ProcessOptions o;
        o.argv = {VX_VXINVOKE_EXE, "--events", (home_.root() / "events.jsonl").string(), "--wait", "30"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        auto p = Process::start(std::move(o));
        EXPECT_TRUE(p);
        auto done = p->collect();
        EXPECT_TRUE(done && done->status.success()) << (done ? done->err : "");
        return done ? done->out : std::string();
    };
    auto state = [&] {
        const Json list = json::parse(invoke({"flow_list_models", "{}"})).value_or(Json::object());
        for (const auto& row : list["models"])
            if (row["id"] == "pkg-model") return row["state"].get<std::string>();
        return std::string("<none>");
    };
    auto phases = [&] {
        std::vector<std::string> out;
        for (const auto& e : model_events())
            if (e["phase"] != "progress") out.push_back(e["phase"]);
        return out;
    };
    EXPECT_EQ(state(), "missing");
    invoke({"flow_download_model", R"({"modelId":"pkg-model"})"});
    EXPECT_EQ(phases(), (std::vector<std::string>{"verifying", "start", "file_done", "verifying", "done"}));
    EXPECT_EQ(sha256sum(file), good);
    EXPECT_EQ(state(), "ready");
    invoke({"flow_download_model", R"({"modelId":"pkg-model"})"});
    EXPECT_EQ(phases(), (std::vector<std::string>{"done"}));
    EXPECT_EQ(model_events().back()["message"], "所有文件已在位");
    std::istringstream log(read_file(dir_ / "log.jsonl").value_or(""));
    size_t requests = 0;
    for (std::string line; std::getline(log, line);) requests += !line.empty();
    EXPECT_EQ(requests, 1u);
}

}  // namespace
}  // namespace vx
