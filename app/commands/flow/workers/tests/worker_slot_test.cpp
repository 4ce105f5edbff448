// Worker slots: the gate and the memory check on the way in, the registry
// entry and the process tree on the way out.
#include "vx/flow/workers/worker_slot.h"

#include "fake_gpu.h"
#include "vx/models/manifest.h"
#include "vx/process.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace vx::app {
namespace {
using namespace std::chrono_literals;

// Checks that a worker slot takes the GPU gate only when asked, leaves it free after a refusal,
// and ends its bound process on release. The last two tests bind real children by pid to a slot
// and a ServiceDir, then release a slot and look at what remains. Those children come from this
// helper: a 30-second sleep with discarded output, long enough to be still running when a test
// acts on it. The tests share the gate behind gpu_gate(), so one that left it held would disturb
// the others.
Process sleeping_worker() {
    ProcessOptions opts;
    opts.argv = {"/bin/sleep", "30"};
    opts.stdout_to = Output::null();
    opts.stderr_to = Output::null();
    return std::move(*Process::start(std::move(opts)));
}

// A slot taken with gpu false neither waits for the gate nor changes its holder.
TEST(WorkerSlot, WithoutGpuIsGrantedWhileTheGateIsHeld) {
    auto held = acquire_gpu_gate("ltx2");
    ASSERT_TRUE(held.has_value());
    auto slot = acquire_worker_slot("prompt", "", "/w/vexlume-prompt-worker", false);
    ASSERT_TRUE(slot.has_value());
    EXPECT_FALSE(slot->holds_gpu());
    EXPECT_EQ(gpu_gate()->holder(), "ltx2");
}

TEST(WorkerSlot, MemoryRefusalLeavesTheGateFree) {
    test::GpuHome home;
    home.install_smi("NVIDIA GeForce RTX 4090, 24564, 20000\n");
    auto weight = models::models_dir() / "flux" / "flux1-dev-Q8_0.gguf";
    std::filesystem::create_directories(weight.parent_path());
    int fd = ::open(weight.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Sets the length to 10,000,000,000 bytes without writing any data; the weight only has to
    // look large.
    ASSERT_EQ(::ftruncate(fd, 10'000'000'000), 0);
    ::close(fd);
    auto refused = acquire_worker_slot("flux", "task-1", "/w/flux", true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("显存不足，已拒绝启动："));
    EXPECT_EQ(gpu_gate()->holder(), std::nullopt);
    // Taking the gate again shows it is really available, not merely without a recorded holder.
    EXPECT_TRUE(acquire_gpu_gate("next").has_value());
}

TEST(WorkerSlot, BindingRegistersAndDroppingEndsTheWorkerAndFreesTheGate) {
    test::GpuHome home;
    auto services = std::make_shared<ServiceDir>();
    auto slot = acquire_worker_slot("ltx2", "task-9", "/w/vexlume-ltx2-worker", true);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(gpu_gate()->holder(), "ltx2");
    auto worker = sleeping_worker();
    track_worker_process(*slot, static_cast<uint32_t>(worker.pid()), services);
    auto entries = service_dir_entries(*services);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].worker, "ltx2");
    EXPECT_EQ(entries[0].execution_id, "task-9");
    EXPECT_EQ(entries[0].cmd, "/w/vexlume-ltx2-worker");
    EXPECT_EQ(entries[0].pid, static_cast<uint32_t>(worker.pid()));
    EXPECT_TRUE(entries[0].gpu);
    EXPECT_GT(entries[0].started_ms, 0u);

    slot->release();
    auto st = worker.wait(vx::testing::work_deadline());
    ASSERT_TRUE(st.has_value());
    // An exit by signal shows that release() killed the worker; a sleep that ran out would give an
    // exit code.
    EXPECT_TRUE(st->signal.has_value());
    EXPECT_TRUE(service_dir_entries(*services).empty());
    EXPECT_EQ(gpu_gate()->holder(), std::nullopt);
}

// Both slots share the name "ltx2", so the second registration replaces the first. Releasing the
// older one must leave entry "b" and its process alone.
TEST(WorkerSlot, DroppingAnOlderSlotKeepsTheNewerRegistration) {
    auto services = std::make_shared<ServiceDir>();
    auto older = acquire_worker_slot("ltx2", "a", "/w/x", false);
    auto newer = acquire_worker_slot("ltx2", "b", "/w/x", false);
    auto first = sleeping_worker();
    auto second = sleeping_worker();
    track_worker_process(*older, static_cast<uint32_t>(first.pid()), services);
    track_worker_process(*newer, static_cast<uint32_t>(second.pid()), services);
    older->release();
    auto entries = service_dir_entries(*services);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].execution_id, "b");
    // No exit status yet means the second worker is still running.
    EXPECT_FALSE(second.try_wait().has_value());
}

}  // namespace
}  // namespace vx::app
