// Tests of the stand-in worker program: the role follows the name it is
// started under, --help says what it is, and the record file holds what it
// received, its environment's VEXLUME_* values and only the names of the rest.
#include "vx/process.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

vx::CollectedOutput run(std::vector<std::string> argv, std::string input = {}) {
    vx::ProcessOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = vx::StdinMode::Pipe;
    auto p = vx::Process::start(o);
    EXPECT_TRUE(p) << p.error();
    if (!input.empty()) {
        EXPECT_TRUE(p->write_all(input));
    }
    p->close_stdin();
    auto out = p->collect(vx::testing::work_deadline());
    EXPECT_TRUE(out);
    return *out;
}

TEST(StandIn, HelpNamesTheRoleAndSaysItIsAStandIn) {
    vx::testing::TestHome home;
    for (std::string role : {"vexlume-plugin-standin", "vexlume-liveportrait-worker", "vexlume-standin"}) {
        auto out = run({vx::standin::role_exe(role).string(), "--help"});
        EXPECT_EQ(out.status.code, 0);
        EXPECT_THAT(out.out, ::testing::HasSubstr(role + ": a stand-in worker"));
    }
    auto unknown = run({vx::standin::role_exe("vexlume-standin").string()});
    EXPECT_EQ(unknown.status.code, 2);
    EXPECT_THAT(unknown.err, ::testing::HasSubstr("vexlume-liveportrait-worker"));
}

TEST(StandIn, SessionRepliesAndRecords) {
    vx::testing::TestHome home;
    const fs::path out_file = home.root() / "o" / "x.txt";
    std::string input = R"({"cmd":"make","out":")" + out_file.string() + "\"}\n" +
                        R"({"cmd":"make","image":"/no/such.png"})" "\n" "not json\n" R"({"cmd":"shutdown"})" "\n" +
                        R"({"cmd":"after"})" "\n";
    auto out = run({vx::standin::role_exe("vexlume-plugin-standin").string(), "--x"}, input);
    EXPECT_EQ(out.status.code, 0);
    EXPECT_EQ(out.out, R"({"output":{"out":")" + out_file.string() + "\"}}\n" +
                           R"({"status":"error","message":"输入不存在: /no/such.png"})" "\n");
    EXPECT_TRUE(fs::is_regular_file(out_file));
    auto rec = vx::standin::read_record("vexlume-plugin-standin");
    ASSERT_EQ(rec.size(), 6u);  // start, four stdin lines (the one after shutdown is never read), exit
    EXPECT_EQ(rec[0]["event"], "start");
    EXPECT_EQ(rec[0]["argv"], vx::Json::array({"vexlume-plugin-standin", "--x"}));
    EXPECT_EQ(rec[0]["env"]["VEXLUME_HOME"], home.data_home().string());
    EXPECT_THAT(rec[0]["env_keys"].get<std::vector<std::string>>(), ::testing::Contains("HOME"));
    EXPECT_EQ(rec[3]["line"], "not json");
    EXPECT_EQ(rec[5], vx::Json({{"event", "exit"}, {"code", 0}}));
}

}  // namespace
