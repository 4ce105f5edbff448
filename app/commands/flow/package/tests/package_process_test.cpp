// Packages imported through vxinvoke: two processes importing into one data
// home at the same time (the lock file beside the supplementary manifest
// keeps every model that either of them adds), and packages whose models
// would write another model's working file or outside the models folder.
#include "vx/flow/package/package_messages.h"
#include "vx/json.h"
#include "vx/process.h"
#include "vx/record.h"
#include "vx/records/plugin_records.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;

TEST(PackageImport, TwoProcessesKeepBothAdditions) {
    vx::testing::TestHome home;
    constexpr int kPerProcess = 12;
    auto env = home.child_env();

    // Process p imports packages p-0 … p-11, each adding one model of its own.
    std::string input[2];
    std::vector<std::string> expected;
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kPerProcess; ++i) {
            vx::records::FlowPackage pkg;
            pkg.name = "n";
            vx::records::ModelEntry m;
            m.id = fmt::format("m{}-{:02}", p, i);
            m.title = "t";
            m.files.push_back({"x/" + m.id, 0, std::nullopt});
            pkg.requirements.models.push_back(m);
            expected.push_back(m.id);
            const fs::path file = home.root() / fmt::format("{}-{}.vxlflow", p, i);
            vx::testing::write_file(file, vx::to_json_text_pretty(pkg));
            input[p] += fmt::format("flow_import_package {{\"path\":{}}}\n", vx::json::write(vx::Json(file.string())));
        }

    std::vector<vx::Process> children;
    for (int p = 0; p < 2; ++p) {
        vx::ProcessOptions o;
        o.argv = {VX_VXINVOKE_EXE, "--session"};
        o.env = env;
        o.stdin_mode = vx::StdinMode::Pipe;
        auto child = vx::Process::start(std::move(o));
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    for (int p = 0; p < 2; ++p) {
        ASSERT_TRUE(children[p].write_all(input[p]));
        children[p].close_stdin();
    }
    for (auto& c : children) {
        auto out = c.collect(vx::testing::work_deadline());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.code, 0) << out->err;
        EXPECT_EQ(std::count(out->out.begin(), out->out.end(), '\n'), kPerProcess) << out->out;
        EXPECT_EQ(out->out.find("err "), std::string::npos) << out->out;
    }

    auto catalog = vx::from_json_text<vx::records::ModelCatalog>(
        vx::testing::read_file(home.data_home() / "output" / "flow" / "packages" / "models.json"));
    ASSERT_TRUE(catalog) << catalog.error();
    std::vector<std::string> ids;
    for (const auto& m : catalog->models) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected);
}

// A second package whose model targets the first one's .part (its download
// would fill it, and the first model's next download resume from those
// bytes), or a file outside the models folder, is refused; only the first
// package's model is kept.
TEST(PackageImport, AModelMayNotWriteAnotherOnesWorkingFileOrLeaveTheModelsFolder) {
    vx::testing::TestHome home;
    auto package = [&](const std::string& name, const std::string& id, const std::string& target) {
        vx::records::FlowPackage pkg;
        pkg.name = name;
        vx::records::ModelEntry m;
        m.id = id;
        m.title = id;
        m.files.push_back({target, 0, std::nullopt});
        pkg.requirements.models.push_back(m);
        const fs::path file = home.root() / (name + ".vxlflow");
        vx::testing::write_file(file, vx::to_json_text_pretty(pkg));
        return fmt::format("flow_import_package {{\"path\":{}}}\n", vx::json::write(vx::Json(file.string())));
    };
    vx::ProcessOptions o;
    o.argv = {VX_VXINVOKE_EXE, "--session"};
    o.env = home.env();
    o.stdin_mode = vx::StdinMode::Pipe;
    auto child = vx::Process::start(std::move(o));
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->write_all(package("victim", "victim", "v/model.bin") +
                                 package("part", "hostile", "v/model.bin.part") +
                                 package("outside", "escape", "v/../../escape.bin")));
    child->close_stdin();
    auto out = child->collect(vx::testing::work_deadline());
    ASSERT_TRUE(out);
    std::vector<std::string> replies;
    for (size_t at = 0, nl; (nl = out->out.find('\n', at)) != std::string::npos; at = nl + 1)
        replies.push_back(out->out.substr(at, nl - at));
    ASSERT_EQ(replies.size(), 3u) << out->out;
    EXPECT_TRUE(replies[0].starts_with("ok ")) << replies[0];
    namespace msg = vx::app::flow_package::msg;
    EXPECT_EQ(replies[1], "err " + vx::json::write(vx::Json(fmt::format(msg::kForeignFile, "hostile", "v/model.bin.part",
                                                                         "victim"))));
    EXPECT_EQ(replies[2], "err " + vx::json::write(vx::Json(fmt::format(msg::kTargetOutside, "escape",
                                                                         "v/../../escape.bin"))));
    auto catalog = vx::from_json_text<vx::records::ModelCatalog>(
        vx::testing::read_file(home.data_home() / "output" / "flow" / "packages" / "models.json"));
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->models.size(), 1u);
    EXPECT_EQ(catalog->models[0].id, "victim");
}

}  // namespace
