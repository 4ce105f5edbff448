// Files planted where the program reads or writes its own, through the real
// program (vxinvoke and a headless start): a FIFO, a device node or a huge
// file at a document's name, at the end of a link, or beside the settings
// database. Each command answers at once, naming the file, and leaves the
// planted node as it was; a hang fails at a short deadline, not at the
// test's time-out.
#include "vx/file_messages.h"
#include "vx/json.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/process.h"
#include "vx/record.h"
#include "vx/records/plugin_records.h"
#include "vx/testing/planted.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vx::testing::TestHome;

namespace {

// What a command may take before it counts as hanging: far more than an
// answer, far less than the test's time-out.
constexpr std::chrono::milliseconds kAnswerLimit = 15s;

struct Outcome {
    bool answered = false;
    std::string out, err;
    int code = -1;
};

// The program run to its end within kAnswerLimit; killed (with its tree) and
// `answered` false when it does not end by then.
Outcome run(std::vector<std::string> argv, const TestHome& home) {
    vx::ProcessOptions o;
    o.argv = std::move(argv);
    o.env = home.child_env();
    o.stdin_mode = vx::StdinMode::Null;
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (!p) return {};
    auto c = p->collect(std::chrono::steady_clock::now() + vx::testing::scaled(kAnswerLimit));
    if (!c) return {};
    return {true, c->out, c->err, c->status.code.value_or(-1)};
}

Outcome vxinvoke(const std::string& command, const vx::Json& args, const TestHome& home) {
    return run({VX_VXINVOKE_EXE, command, vx::json::write(args)}, home);
}

void make_fifo(const fs::path& at) { ASSERT_EQ(vx::testing::plant(vx::testing::Node::fifo, at), "") << at; }

// A settings database with one setting in it, and a FIFO planted beside it
// at `suffix` ("-journal", "-wal"): SQLite looks there on its first read of an
// existing database.
void fifo_beside_database(const TestHome& home, std::string_view suffix);

// A character node of our own with the numbers of /dev/zero (endless zeros
// to read, anything written swallowed); false where nodes cannot be made.
bool make_zero_node(const fs::path& at) { return vx::testing::plant(vx::testing::Node::zero_device, at).empty(); }

void make_link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

// The type of what stands at `p` itself, links not followed.
fs::file_type type_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type();
}

void fifo_beside_database(const TestHome& home, std::string_view suffix) {
    Outcome made = vxinvoke("set_setting", {{"key", "k"}, {"value", "v"}}, home);
    ASSERT_EQ(made.code, 0) << made.err;
    make_fifo(home.home() / ".vexlume" / ("data.db" + std::string(suffix)));
}

// A flow package that brings one model the catalogue lacks ("m-new").
std::string package_file(const TestHome& home) {
    vx::records::FlowPackage pkg;
    pkg.name = "p";
    vx::records::ModelEntry m;
    m.id = "m-new";
    m.title = "m";
    m.files.push_back({"m/x.bin", 0, std::nullopt});
    pkg.requirements.models.push_back(m);
    const fs::path file = home.root() / "p.vxlflow";
    vx::testing::write_file(file, vx::to_json_text_pretty(pkg));
    return file.string();
}

}  // namespace

// Reads of the program's documents and the settings database: a FIFO or a
// device (behind a link too) is refused at once with its name, a graph over
// its bound is refused without being read, a FIFO at the supplementary
// manifest reads as an unusable manifest.
TEST(PlantedFiles, ReadsNeverBlockAndNameTheFile) {
    const fs::path graph_rel = fs::path("output") / "flow" / "graphs" / "g.json";
    const fs::path models_rel = fs::path("output") / "flow" / "packages" / "models.json";
    const struct Case {
        std::string name;
        std::function<bool(const TestHome&)> plant;  // false: not possible here, skipped
        std::string command;
        std::function<vx::Json(const TestHome&)> args;
        int code;
        std::function<std::string(const TestHome&)> text;  // in the output or the failure; empty: anything
    } cases[] = {
        {"FIFO at models.json, listing",
         [&](const TestHome& h) { make_fifo(h.data_home() / models_rel); return true; }, "flow_list_models",
         [](const TestHome&) { return vx::Json::object(); }, 0, {}},
        {"FIFO at models.json, import",
         [&](const TestHome& h) { make_fifo(h.data_home() / models_rel); return true; }, "flow_import_package",
         [](const TestHome& h) { return vx::Json{{"path", package_file(h)}}; }, 0,
         [](const TestHome&) { return std::string("m-new"); }},
        {"FIFO at g.json",
         [&](const TestHome& h) { make_fifo(h.data_home() / graph_rel); return true; }, "flow_load_graph",
         [](const TestHome&) { return vx::Json{{"name", "g"}}; }, 1,
         [&](const TestHome& h) { return fmt::format(vx::msg::kNotRegularFile, (h.data_home() / graph_rel).string()); }},
        {"g.json a link to a zero device",
         [&](const TestHome& h) {
             if (!make_zero_node(h.root() / "zero")) return false;
             make_link(h.data_home() / graph_rel, h.root() / "zero");
             return true;
         },
         "flow_load_graph", [](const TestHome&) { return vx::Json{{"name", "g"}}; }, 1,
         [&](const TestHome& h) { return fmt::format(vx::msg::kNotRegularFile, (h.data_home() / graph_rel).string()); }},
        {"g.json of 65 MiB",
         [&](const TestHome& h) {
             fs::create_directories((h.data_home() / graph_rel).parent_path());
             vx::testing::write_file(h.data_home() / graph_rel, "");
             fs::resize_file(h.data_home() / graph_rel, 65u << 20);  // sparse
             return true;
         },
         "flow_load_graph", [](const TestHome&) { return vx::Json{{"name", "g"}}; }, 1,
         [&](const TestHome& h) {
             return fmt::format(vx::msg::kFileOverBound, (h.data_home() / graph_rel).string(), "64 MiB");
         }},
        {"FIFO at data.db-journal, get_setting",
         [](const TestHome& h) { fifo_beside_database(h, "-journal"); return true; }, "get_setting",
         [](const TestHome&) { return vx::Json{{"key", "k"}}; }, 1,
         [](const TestHome& h) {
             return fmt::format(vx::kernel::msg::kDatabaseFileNotRegular,
                                (h.home() / ".vexlume" / "data.db-journal").string());
         }},
        {"FIFO at data.db-journal, set_setting",
         [](const TestHome& h) { fifo_beside_database(h, "-journal"); return true; }, "set_setting",
         [](const TestHome&) { return vx::Json{{"key", "k"}, {"value", "v"}}; }, 1,
         [](const TestHome& h) {
             return fmt::format(vx::kernel::msg::kDatabaseFileNotRegular,
                                (h.home() / ".vexlume" / "data.db-journal").string());
         }},
        {"FIFO at data.db-wal, get_setting",
         [](const TestHome& h) { fifo_beside_database(h, "-wal"); return true; }, "get_setting",
         [](const TestHome&) { return vx::Json{{"key", "k"}}; }, 1,
         [](const TestHome& h) {
             return fmt::format(vx::kernel::msg::kDatabaseFileNotRegular, (h.home() / ".vexlume" / "data.db-wal").string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        if (!c.plant(home)) {
            std::fprintf(stderr, "skipped: %s (no device nodes here)\n", c.name.c_str());
            continue;
        }
        Outcome r = vxinvoke(c.command, c.args(home), home);
        if (!r.answered) {
            ADD_FAILURE() << c.command << " hung";
            continue;
        }
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        if (c.text) {
            EXPECT_THAT(r.out + r.err, HasSubstr(c.text(home)));
        }
    }
}

// A headless start beside a FIFO planted as the settings database's journal
// ends at once with the refusal on the terminal, where it used to wait for a
// writer before printing anything.
TEST(PlantedFiles, AStartRefusesAFifoBesideTheDatabase) {
    TestHome home;
    const fs::path journal = home.home() / ".vexlume" / "data.db-journal";
    fifo_beside_database(home, "-journal");
    Outcome r = run({VX_VEXLUME_EXE, "--headless"}, home);
    ASSERT_TRUE(r.answered) << "the start hung";
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(fmt::format(vx::kernel::msg::kDatabaseFileNotRegular, journal.string())));
    EXPECT_EQ(type_at(journal), fs::file_type::fifo);
}

// write_text_file never puts its file in place of a FIFO or a device, at the
// name or at the end of a link: it refuses, naming the file, and the node and
// the link stay.
TEST(PlantedFiles, TextWritesRefuseNodesAndKeepThem) {
    TestHome home;
    make_fifo(home.root() / "fifo");
    const bool have_node = make_zero_node(home.root() / "zero");
    const struct {
        std::string name;
        fs::path target;  // what the path names in the end
        bool link;
    } cases[] = {
        {"FIFO", home.root() / "fifo", false},
        {"link to a FIFO", home.root() / "fifo", true},
        {"device", home.root() / "zero", false},
        {"link to a device", home.root() / "zero", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target.filename() == "zero" && !have_node) continue;
        const fs::path path = c.link ? home.root() / ("link-" + std::to_string(&c - cases)) : c.target;
        if (c.link) make_link(path, c.target);
        const auto type = type_at(c.target);
        Outcome r = vxinvoke("write_text_file", {{"path", path.string()}, {"content", "x"}}, home);
        if (!r.answered) {
            ADD_FAILURE() << "write_text_file hung";
            continue;
        }
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(fmt::format(vx::msg::kNotRegularTarget, path.string())));
        EXPECT_EQ(type_at(c.target), type);
        if (c.link) {
            EXPECT_EQ(type_at(path), fs::file_type::symlink);
        }
    }
}
