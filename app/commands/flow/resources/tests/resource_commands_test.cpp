// The six resource commands through invoke(), as the front end and the
// agents reach them, on a machine without nvidia-smi.
#include "fake_gpu.h"
#include "vx/flow/workers/service_dir.h"
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/json.h"
#include "vx/process.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vx::app {
namespace {
using namespace std::chrono_literals;

// Runs the commands through the dispatcher as a client would. SetUp needs a working kernel before
// the dispatcher is restarted on it, and TearDown stops the dispatcher while the kernel and the
// home still exist. Settings and registered services stay within one test's home and kernel as
// long as that order is kept.
struct ResourceCommands : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(kernel.init());
        restart_dispatcher(kernel);
    }
    void TearDown() override { stop_dispatcher(); }
    // Declared before the kernel, so the temporary home is in place when the kernel is built and
    // is removed after it.
    test::GpuHome home;
    kernel::Kernel kernel;
};

TEST_F(ResourceCommands, HardwareAndBudgetWithoutAGpu) {
    auto hw = invoke("flow_hardware", Json::object());
    ASSERT_TRUE(hw) << hw.error();
    EXPECT_EQ(json::write(*hw),
              R"({"name":"","totalMib":0,"usedMib":0,"autoBudgetGb":12,"overrideGb":null,"budgetGb":12,"modelGb":0.0})");

    EXPECT_EQ(invoke("flow_set_vram_budget", Json{{"gb", 3}}),
              std::unexpected(std::string("显存预算 3GB 太小：低于 4GB 连激活都放不下，运行时会直接 OOM")));
    EXPECT_EQ(invoke("flow_set_vram_budget", Json{{"gb", 13}}),
              std::unexpected(std::string("显存预算 13GB 超过本机安全上限 12GB（未识别到显卡 共 0GB，需为激活/系统留 "
                                          "4GB）。超过上限会让模型全量常驻、把显存打满导致驱动复位。")));
    // 8 lies between the lower limit of 4 and the ceiling of 12 that applies without a card.
    auto stored = invoke("flow_set_vram_budget", Json{{"gb", 8}});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ((*stored)["overrideGb"], 8);
    EXPECT_EQ((*stored)["budgetGb"], 8);
    // Leaving out gb is how a caller asks for the automatic budget; it clears the 8 stored just
    // above.
    auto automatic = invoke("flow_set_vram_budget", Json::object());
    ASSERT_TRUE(automatic) << automatic.error();
    EXPECT_TRUE((*automatic)["overrideGb"].is_null());
}

TEST_F(ResourceCommands, ServicesListStopAndKill) {
    ProcessOptions opts;
    // A real child is needed because the stop below sends a signal. Its 30 seconds are long enough
    // for it not to end by itself first.
    opts.argv = {"/bin/sleep", "30"};
    auto worker = Process::start(std::move(opts));
    ASSERT_TRUE(worker);
    auto pid = static_cast<uint32_t>(worker->pid());
    // Enters the child as a running worker without launching it through the host. The values come
    // back in the listing: e1 as the execution id, 5 as the start time, true for the GPU flag.
    service_dir_register(*process_service_dir(), LiveWorker{"flux", "e1", "/w/flux", pid, 5, true});

    auto list = invoke("flow_list_services", Json::object());
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(json::write((*list)["live"]), R"([{"worker":"flux","pid":)" + std::to_string(pid) +
                                                R"(,"gpu":true,"execution_id":"e1","started_ms":5,"cmd":"/w/flux"}])");
    // The GPU processes come from nvidia-smi, so without it the list is empty and the command
    // still succeeds.
    EXPECT_EQ(json::write((*list)["gpu_procs"]), "[]");
    EXPECT_EQ((*list)["workers"][0]["worker"], "flux");  // the programs, with their places (services_test)

    // On POSIX systems a kill with pid 0 signals the caller's whole process group, so it must not
    // get through.
    EXPECT_EQ(invoke("flow_kill_process", Json{{"pid", 0}}), std::unexpected(std::string("拒绝结束 PID 0")));
    // This pid was not registered, and only its refusal's opening words are compared.
    auto refused = invoke("flow_kill_process", Json{{"pid", 999999}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("拒绝结束 PID 999999：它既不是宿主登记的 worker")) << refused.error();

    auto stopped = invoke("flow_stop_service", Json{{"worker", "flux"}});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, "已结束 flux（PID " + std::to_string(pid) + "）");
    // The test is the parent, so it waits for the child itself. A signal in the status shows that
    // the child was ended and did not finish its sleep.
    auto st = worker->wait(vx::testing::work_deadline());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signal.has_value());
    // After the stop the same name gives an error, not a second success.
    EXPECT_EQ(invoke("flow_stop_service", Json{{"worker", "flux"}}),
              std::unexpected(std::string("flux 会话已经退出了")));

    service_dir_register(*process_service_dir(), LiveWorker{"prompt", "", "/w/p", std::nullopt, 6, false});
    // The entry has no pid but is still counted. The result is 1 and not 2, so the stopped flux
    // worker no longer counts.
    EXPECT_EQ(invoke("flow_stop_all_services", Json::object()), Json(1));
}

}  // namespace
}  // namespace vx::app
