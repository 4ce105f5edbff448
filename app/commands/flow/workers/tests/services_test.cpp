// The live-worker registry and the services commands against real child
// processes and a fake nvidia-smi: listing order, stopping by label and all
// at once, which pids flow_kill_process accepts, and where each built-in
// worker program is looked for.
#include "vx/flow/workers/services.h"

#include "fake_gpu.h"
#include "vx/flow/workers/workers_messages.h"
#include "vx/process.h"
#include "vx/record.h"

#include "vx/proc_list.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace vx::app {
namespace {
using namespace std::chrono_literals;

// Runs sleep for 30 seconds with its output discarded, so the child is still alive when a test
// acts on it. The exe parameter lets a test run the same program from another path.
Process sleeper(const std::filesystem::path& exe = "/bin/sleep") {
    ProcessOptions opts;
    opts.argv = {exe.string(), "30"};
    opts.stdout_to = Output::null();
    opts.stderr_to = Output::null();
    auto p = Process::start(std::move(opts));
    EXPECT_TRUE(p.has_value()) << p.error();
    return std::move(*p);
}

// Ended by a signal within a few seconds.
bool was_killed(Process& p) {
    // An empty wait result and an ordinary exit both give false. A sleeper that simply ran out its
    // 30 seconds has an exit code and no signal, so it cannot pass for a killed one.
    auto st = p.wait(vx::testing::work_deadline());
    return st && st->signal.has_value();
}

LiveWorker entry(std::string worker, std::optional<uint32_t> pid, uint64_t started_ms = 0) {
    // Built before the return because worker is moved from there. "flux" gives
    // "/w/vexlume-flux-worker --x".
    std::string cmd = "/w/vexlume-" + worker + "-worker --x";
    return LiveWorker{std::move(worker), "exec-1", std::move(cmd), pid, started_ms, true};
}

TEST(ServiceDir, RemoveOnlyWithTheStoredPid) {
    ServiceDir dir;
    // Both registrations use the same worker name, so the registry holds one entry afterwards, the
    // one with pid 11.
    service_dir_register(dir, entry("ltx2", 10));
    service_dir_register(dir, entry("ltx2", 11));  // a newer process replaces the older
    // A late removal for the replaced process names pid 10, which no longer matches, so the entry
    // of pid 11 must survive it.
    service_dir_remove(dir, "ltx2", 10);
    ASSERT_EQ(service_dir_entries(dir).size(), 1u);
    EXPECT_EQ(service_dir_entries(dir)[0].pid, 11u);
    // An absent pid is no wildcard: it matches only an entry stored without one, as the "prompt"
    // case below shows.
    service_dir_remove(dir, "ltx2", std::nullopt);
    EXPECT_EQ(service_dir_entries(dir).size(), 1u);
    service_dir_remove(dir, "ltx2", 11);
    EXPECT_TRUE(service_dir_entries(dir).empty());

    service_dir_register(dir, entry("prompt", std::nullopt));
    service_dir_remove(dir, "prompt", std::nullopt);
    EXPECT_TRUE(service_dir_entries(dir).empty());
}

TEST(ServiceList, OldestFirstWithTheGpuProcessesAndTheDocumentedJson) {
    test::GpuHome home;
    // The second row has no numeric pid. It must be skipped without costing the good row before
    // it.
    home.install_smi("", "4242, /w/vexlume-flux-worker, 9000\nbad, x, 1\n");
    ServiceDir dir;
    // The later start is registered first and its name also sorts first, so neither insertion
    // order nor name order could give the expected list; only started_ms (500 before 1000) does.
    service_dir_register(dir, entry("a-late", 7, 1000));
    service_dir_register(dir, entry("b-early", std::nullopt, 500));
    auto list = flow_list_services(dir);
    ASSERT_EQ(list.live.size(), 2u);
    EXPECT_EQ(list.live[0].worker, "b-early");
    EXPECT_EQ(list.live[1].worker, "a-late");
    // Compared as text, so the key order and the null for a missing pid are fixed too. Pid 4242 is
    // listed although no registry entry has it: gpu_procs comes from the tool alone.
    EXPECT_EQ(json::write(vx::to_json_value(list)),
              R"({"live":[{"worker":"b-early","pid":null,"gpu":true,"execution_id":"exec-1","started_ms":500,)"
              R"("cmd":"/w/vexlume-b-early-worker --x"},{"worker":"a-late","pid":7,"gpu":true,)"
              R"("execution_id":"exec-1","started_ms":1000,"cmd":"/w/vexlume-a-late-worker --x"}],)"
              R"("gpu_procs":[{"pid":4242,"name":"/w/vexlume-flux-worker","used_mib":9000}],"workers":[]})");
}

TEST(ServiceList, EmptyWithoutTheTool) {
    test::GpuHome home;
    ServiceDir dir;
    // This test installs no fake tool. The listing still succeeds, with empty arrays and not
    // missing keys.
    EXPECT_EQ(json::write(vx::to_json_value(flow_list_services(dir))), R"({"live":[],"gpu_procs":[],"workers":[]})");
}

TEST(StopService, KillsTheRegisteredTreeOrDropsAPidlessEntry) {
    ServiceDir dir;
    auto worker = sleeper();
    auto pid = static_cast<uint32_t>(worker.pid());
    service_dir_register(dir, entry("flux", pid));
    service_dir_register(dir, entry("prompt", std::nullopt));

    EXPECT_EQ(flow_stop_service(dir, "flux"), fmt::format(flow::msg::kStopped, "flux", pid));
    EXPECT_TRUE(was_killed(worker));
    // With no pid there is nothing to signal; the entry is just dropped, and a different message
    // says so.
    EXPECT_EQ(flow_stop_service(dir, "prompt"), fmt::format(flow::msg::kStoppedNoProcess, "prompt"));
    EXPECT_TRUE(service_dir_entries(dir).empty());
    // The first stop removed the entry, so a second one is an error and does not signal the old
    // pid again.
    EXPECT_EQ(flow_stop_service(dir, "flux"),
              std::unexpected(fmt::format(flow::msg::kAlreadyGone, "flux")));
}

TEST(StopAllServices, EmptiesTheRegistryAndKillsEveryPid) {
    ServiceDir dir;
    auto a = sleeper();
    auto b = sleeper();
    service_dir_register(dir, entry("flux", static_cast<uint32_t>(a.pid())));
    service_dir_register(dir, entry("ltx2", static_cast<uint32_t>(b.pid())));
    service_dir_register(dir, entry("prompt", std::nullopt));
    // The count is of entries removed, not of processes killed: two sleepers and the pidless
    // "prompt" make 3.
    EXPECT_EQ(flow_stop_all_services(dir), 3u);
    EXPECT_TRUE(service_dir_entries(dir).empty());
    EXPECT_TRUE(was_killed(a));
    EXPECT_TRUE(was_killed(b));
}

TEST(KillProcess, RefusesPidZeroAndStrangers) {
    test::GpuHome home;
    // On POSIX a kill of pid 0 addresses the caller's own process group, so zero is refused with a
    // message of its own.
    EXPECT_EQ(flow_kill_process(0), std::unexpected(std::string(flow::msg::kRefusePidZero)));
    // This child runs under our uid but is in no registry, on no GPU list and outside the worker
    // folder. Sharing the uid alone must not be enough.
    auto stranger = sleeper();
    auto pid = static_cast<uint32_t>(stranger.pid());
    EXPECT_EQ(flow_kill_process(pid), std::unexpected(fmt::format(flow::msg::kRefusePid, pid)));
    // An empty try_wait means the child is still running, so the refusal came without a signal.
    EXPECT_FALSE(stranger.try_wait().has_value());
    // A GPU process that is not of our uid (here: no process at all) cannot be
    // killed by us, so it is refused rather than reported as ended.
    constexpr uint32_t kNoSuchPid = 4194303;
    // The case below proves something only while no process has this pid, so the test stops here
    // if one does.
    ASSERT_FALSE(vx::process_uid(static_cast<pid_t>(kNoSuchPid)));
    // The pid is now on the GPU list, which leaves the missing owner as the reason to refuse.
    home.install_smi("", fmt::format("{}, /x/python3, 100\n", kNoSuchPid));
    EXPECT_EQ(flow_kill_process(kNoSuchPid), std::unexpected(fmt::format(flow::msg::kRefusePid, kNoSuchPid)));
}

TEST(KillProcess, AcceptsRegisteredGpuAndLeftoverWorkers) {
    test::GpuHome home;
    auto registered = sleeper();
    auto on_gpu = sleeper();
    // A leftover worker: an executable named like one under the data home's worker folder.
    auto exe = home.data_home() / "worker" / "flux-worker" / "vexlume-flux-worker";
    std::filesystem::create_directories(exe.parent_path());
    // The program is copied so that the child runs from a path inside the worker folder, which is
    // what makes it count as a leftover.
    std::filesystem::copy_file("/bin/sleep", exe);
    auto leftover = sleeper(exe);
    // Only on_gpu is listed, under a name unlike any worker's: being on the list qualifies it, not
    // its name.
    home.install_smi("", fmt::format("{}, /x/python3, 100\n", on_gpu.pid()));

    auto reg_pid = static_cast<uint32_t>(registered.pid());
    // flow_kill_process takes no registry argument, so the entry has to go into the process-wide
    // one.
    service_dir_register(*process_service_dir(), entry("ltx2", reg_pid));
    // Each of the three is accepted for a different reason: registry, GPU list, or executable
    // path.
    for (Process* p : {&registered, &on_gpu, &leftover}) {
        auto pid = static_cast<uint32_t>(p->pid());
        EXPECT_EQ(flow_kill_process(pid), fmt::format(flow::msg::kKilled, pid));
        EXPECT_TRUE(was_killed(*p));
    }
    // The registry entry stays until its owner lets it go.
    ASSERT_EQ(service_dir_entries(*process_service_dir()).size(), 1u);
    EXPECT_EQ(service_dir_entries(*process_service_dir())[0].pid, reg_pid);
    // The process-wide registry outlives this test, so an entry left here would show up in later
    // tests of the same run.
    service_dir_remove_worker(*process_service_dir(), "ltx2");
}

}  // namespace

// Each built-in worker with the program a run would start: its setting's
// command when set, else its place under the data home; found only when an
// executable file is there.
TEST(WorkerPrograms, NamesEachProgramFoundOrNot) {
    vx::testing::TestHome home;
    const std::filesystem::path data = home.root() / "data";
    const auto flux = flow::builtin_worker_exe(data, "flux");
    const auto lp = flow::builtin_worker_exe(data, "liveportrait");
    std::filesystem::create_directories(flux.parent_path());
    std::filesystem::create_directories(lp.parent_path());
    // Two files that differ in the execute bit: flux gets it, liveportrait does not, so only flux
    // may be reported as found.
    vx::testing::write_file(flux, "#!/bin/sh\n");
    std::filesystem::permissions(flux, std::filesystem::perms::owner_all);
    vx::testing::write_file(lp, "not executable");
    // A setting holds a whole command, of which only the program counts: "/bin/true --quiet" must
    // be reported as "/bin/true".
    auto setting = [](std::string_view key) -> std::optional<std::string> {
        if (key == "cosyvoice3.worker_path") return "/bin/true --quiet";
        if (key == "indextts.worker_path") return "/no/such/indextts";
        return std::nullopt;
    };
    // Keyed by worker name, so the order of the returned list does not matter and a repeated name
    // would not add to the count.
    std::map<std::string, std::pair<std::string, bool>> got;
    for (const auto& w : worker_programs(setting, data)) got[w.worker] = {w.program, w.found};
    EXPECT_EQ(got.size(), 12u);
    EXPECT_EQ(got["flux"], std::make_pair(flux.string(), true));
    EXPECT_EQ(got["liveportrait"], std::make_pair(lp.string(), false));
    EXPECT_EQ(got["cosyvoice3"], std::make_pair(std::string("/bin/true"), true));
    EXPECT_EQ(got["indextts"], std::make_pair(std::string("/no/such/indextts"), false));
    // With neither a setting nor a file, the worker is still listed with its default path, marked
    // as not found.
    EXPECT_EQ(got["ltx2"], std::make_pair(flow::builtin_worker_exe(data, "ltx2").string(), false));
}

}  // namespace vx::app
