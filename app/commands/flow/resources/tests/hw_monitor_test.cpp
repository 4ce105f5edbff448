// The hardware report, hw.json and the VRAM budget rules, the transformer
// size, and the run sampler, against a fake nvidia-smi on PATH.
#include "vx/flow/resources/hw_monitor.h"

#include "fake_gpu.h"
#include "vx/flow/resources/resources_messages.h"
#include "vx/events/events.h"
#include "vx/shell/output_dirs.h"
#include "vx/models/manifest.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace vx::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sparse file of `bytes` bytes: the size is all that is read.
void sparse_file(const fs::path& p, uint64_t bytes) {
    // The parents are created here so that tests can name nested paths directly.
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extending a file with ftruncate writes no data, so sizes such as 30 GB take up next to no
    // disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
}

// The output folder does not exist in a fresh home, so it is made first. A GpuHome must be alive,
// or the path would point outside the temporary folder.
void write_hw_json(const std::string& text) {
    fs::create_directories(flow_output_dir());
    vx::testing::write_file(hw_config_path(), text);
}

TEST(HwConfig, OnlyANonNegativeIntegerIsAnOverride) {
    test::GpuHome home;
    // A file that is not there gives no override, the same as a file that cannot be used.
    EXPECT_EQ(read_hw_config(), std::nullopt);
    // Zero counts as an override. 8.0 does not, since it is a float in JSON even though it is
    // whole, and 4294967296 is one more than a uint32_t can hold. The text without its closing
    // brace shows that broken JSON also reads as no override and not as an error.
    const std::pair<std::string, std::optional<uint32_t>> cases[] = {
        {R"({"max_resident_gb":20})", 20u}, {R"({"max_resident_gb":0})", 0u},
        {R"({"max_resident_gb":8.0})", std::nullopt}, {R"({"max_resident_gb":-2})", std::nullopt},
        {R"({"max_resident_gb":null})", std::nullopt}, {R"({"max_resident_gb":"8"})", std::nullopt},
        {R"({"other":8})", std::nullopt}, {R"([8])", std::nullopt},
        {R"({"max_resident_gb":8)", std::nullopt}, {R"({"max_resident_gb":4294967296})", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        write_hw_json(text);
        EXPECT_EQ(read_hw_config(), want) << text;
    }
}

TEST(ResidentBudget, StoredOverrideWinsOverTheCard) {
    test::GpuHome home;
    home.install_smi("Small, 8192, 0\n");
    // 8192 MiB free is about 8.6 GB, and the automatic budget from that is 5.
    EXPECT_EQ(ltx2_max_resident_gb(), 5u);
    write_hw_json(R"({"max_resident_gb":20})");
    // 20 is more than the automatic rule gives for this card, and more than the card holds: a
    // stored value is used as it stands and is not cut down on reading.
    EXPECT_EQ(ltx2_max_resident_gb(), 20u);
}

TEST(ResidentBudget, AutomaticFromFreeMemory) {
    // The expected values fit the free memory in decimal GB less 3, rounded down and held between
    // 4 and 12. 24576 less 15360 leaves 9216 MiB, about 9.66 GB, which gives 6. 6144 MiB is about
    // 6.44 GB and would give 3, so it is raised to 4. In the last row more is used than the total,
    // which counts as nothing free and also gives 4.
    const std::pair<std::string, uint32_t> cases[] = {
        {"G, 24576, 2048\n", 12u}, {"G, 24576, 10240\n", 12u}, {"G, 24576, 18432\n", 4u},
        {"G, 24576, 15360\n", 6u}, {"G, 1000, 5000\n", 4u},
    };
    for (const auto& [reading, want] : cases) {
        // A new home for each row, so PATH and the fake tool are set up afresh and put back before
        // the next one.
        test::GpuHome home;
        home.install_smi(reading);
        EXPECT_EQ(ltx2_max_resident_gb(), want) << reading;
    }
    test::GpuHome none;
    // No reading at all gives the upper bound of 12, not the lower one.
    EXPECT_EQ(ltx2_max_resident_gb(), 12u);
}

TEST(HardwareReport, WithoutTheToolIsEmptyAndAutomatic) {
    test::GpuHome home;
    // The whole text is compared, so the key names, their order, the null override and the 0.0
    // form of the model size are all fixed by this test.
    EXPECT_EQ(json::write(vx::to_json_value(hardware_report())),
              R"({"name":"","totalMib":0,"usedMib":0,"autoBudgetGb":12,"overrideGb":null,"budgetGb":12,"modelGb":0.0})");
}

TEST(TransformerSize, LargestSafetensorsDirectlyInTheFolder) {
    test::GpuHome home;
    auto dir = models::models_dir() / "ltx-2" / "transformer";
    // A folder that does not exist reads as zero and is not an error.
    EXPECT_EQ(ltx2_transformer_size(), 0.0);
    sparse_file(dir / "a.safetensors", 9'500'000'000);
    sparse_file(dir / "b.safetensors", 2'100'000'000);
    // This file and the nested one are larger than the expected answer. They show that the
    // extension is matched by case and that subfolders are not searched.
    sparse_file(dir / "c.SAFETENSORS", 20'000'000'000);
    sparse_file(dir / "nested" / "d.safetensors", 30'000'000'000);
    fs::create_symlink(dir / "a.safetensors", dir / "link.safetensors");
    EXPECT_DOUBLE_EQ(ltx2_transformer_size(), 9.5);
    EXPECT_DOUBLE_EQ(hardware_report().model_gb, 9.5);
}

TEST(SetVramBudget, RefusesTooSmallAndAboveTheCeiling) {
    test::GpuHome home;
    // The smallest budget accepted is 4, so 3 is refused whatever the card.
    EXPECT_EQ(set_vram_budget(3u), std::unexpected(fmt::format(msg::kBudgetTooSmall, 3)));
    // Without a card the ceiling is 12.
    EXPECT_EQ(set_vram_budget(13u), std::unexpected(fmt::format(msg::kBudgetAboveCeiling, 13, 12,
                                                                 "未识别到显卡", 0)));
    // A refused value must leave no file behind, or it would be read back as an override.
    EXPECT_FALSE(fs::exists(hw_config_path()));
    // The ceiling itself is allowed: 13 was refused above and 12 is stored.
    auto stored = set_vram_budget(12u);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->override_gb, 12u);
    EXPECT_EQ(stored->budget_gb, 12u);
    EXPECT_EQ(vx::testing::read_file(hw_config_path()), R"({"max_resident_gb":12})");
}

TEST(SetVramBudget, CeilingFollowsTheCardsTotal) {
    test::GpuHome home;
    home.install_smi("NVIDIA GeForce RTX 4090, 24576, 1000\n");
    // 24576 MiB is about 25.77 GB, shown as 26 in the text. Less the 4 GB kept back, that is
    // 21.77, rounded down to a ceiling of 21. The 1000 MiB in use are not taken off, as that would
    // lower the ceiling to 20.
    auto refused = set_vram_budget(22u);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "显存预算 22GB 超过本机安全上限 21GB（NVIDIA GeForce RTX 4090 共 26GB，需为激活/系统留 "
                               "4GB）。超过上限会让模型全量常驻、把显存打满导致驱动复位。");
    auto stored = set_vram_budget(21u);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->budget_gb, 21u);
    EXPECT_EQ(stored->name, "NVIDIA GeForce RTX 4090");

    // Going back to automatic writes a null and keeps the file; read_hw_config takes that null as
    // no override.
    auto automatic = set_vram_budget(std::nullopt);
    ASSERT_TRUE(automatic.has_value());
    EXPECT_EQ(vx::testing::read_file(hw_config_path()), R"({"max_resident_gb":null})");
    EXPECT_EQ(automatic->override_gb, std::nullopt);
    EXPECT_EQ(automatic->budget_gb, automatic->auto_budget_gb);
}

TEST(SetVramBudget, UnwritableFolderFailsWithTheSystemText) {
    test::GpuHome home;
    fs::create_directories(output_dir());
    // A plain file now holds the folder's path, so hw.json cannot be written beneath it. Only a
    // non-empty error is checked, as its wording comes from the system.
    vx::testing::write_file(flow_output_dir(), "a file where the folder belongs");
    auto got = set_vram_budget(8u);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().empty());
}

TEST(HwSampleLine, MissingOrBadFieldsReadZero) {
    // A bad field turns to zero in its own place and does not shift its neighbours, so "1, x, 3"
    // reads as 1, 0, 3. Even an empty line gives a sample.
    const std::pair<std::string, std::array<uint64_t, 3>> cases[] = {
        {"5120, 24576, 37", {5120, 24576, 37}}, {"5120", {5120, 0, 0}},
        {" 1 , x , 3 ", {1, 0, 3}}, {"", {0, 0, 0}},
    };
    for (const auto& [line, want] : cases) {
        auto s = parse_hw_sample_line(line, "e", 5);
        EXPECT_EQ((std::array<uint64_t, 3>{s.used_mib, s.total_mib, s.util_pct}), want) << line;
    }
}

// Collects the payloads of the hardware event as JSON text. The mutex is needed because the
// sampler sends events from its own task while the test reads the list.
struct EventLog {
    EventLog() {
        id = events().listen([this](const Event& e) {
            std::lock_guard lock(mu);
            if (e.name == kHwEvent) payloads.push_back(json::write(e.payload));
        });
    }
    // The listener holds a pointer to this object, so it is removed before the members it uses are
    // destroyed.
    ~EventLog() { events().unlisten(id); }
    // Returns a copy made under the lock, which the caller can go through while more events
    // arrive.
    std::vector<std::string> get() {
        std::lock_guard lock(mu);
        return payloads;
    }
    uint64_t id = 0;
    std::mutex mu;
    std::vector<std::string> payloads;
};

TEST(HwSampler, WritesEachFeedLineToMetricsAndAsAnEvent) {
    test::GpuHome home;
    // The fake prints these two lines once and exits, so the sampler ends by itself and wait()
    // returns. The first line ends in a carriage return and the second has one field, to cover
    // both forms.
    home.install_smi("", "", "5120, 24576, 37\r\n5120\n");
    auto run_dir = flow_output_dir() / "run-1";
    fs::create_directories(run_dir);
    // Left-over content shows that a run starts its metrics file anew: the comparison below allows
    // the two new lines and nothing else.
    vx::testing::write_file(run_dir / "metrics.jsonl", "old content\n");
    EventLog log;
    auto sampler = start_hardware_sampler("run-1", run_dir);
    ASSERT_TRUE(sampler.has_value());
    sampler->wait();
    EXPECT_EQ(home.smi_calls().back(),
              "--query-gpu=memory.used,memory.total,utilization.gpu --format=csv,noheader,nounits --loop-ms=1000");
    auto lines = log.get();
    ASSERT_EQ(lines.size(), 2u);
    std::string metrics = vx::testing::read_file(run_dir / "metrics.jsonl");
    // File and events carry the same JSON text, with one line in the file for each event.
    EXPECT_EQ(metrics, lines[0] + "\n" + lines[1] + "\n");
    auto first = json::parse(lines[0]);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["executionId"], "run-1");
    EXPECT_EQ((*first)["usedMib"], 5120);
    EXPECT_EQ((*first)["totalMib"], 24576);
    EXPECT_EQ((*first)["utilPct"], 37);
    // The time depends on the clock, so only its type is checked.
    EXPECT_TRUE((*first)["tMs"].is_number_unsigned());
    EXPECT_NE(lines[1].find(R"("usedMib":5120,"totalMib":0,"utilPct":0)"), std::string::npos);
}

TEST(HwSampler, CancelEndsAFeedThatRunsOnAndAMissingFolderOnlyLosesTheFile) {
    test::GpuHome home;
    // This feed repeats every 50 ms and would not end unless it is killed, so its end must come
    // from the cancel.
    home.install_smi("", "", "1, 2, 3\n", 0, true);
    EventLog log;
    auto sampler = start_hardware_sampler("run-2", flow_output_dir() / "missing");
    ASSERT_TRUE(sampler.has_value());
    // Two samples arriving show that the sampler carries on even though it has no folder to write
    // to.
    EXPECT_TRUE(vx::testing::wait_until([&] { return log.get().size() >= 2; }));
    const pid_t feed = home.feed_pid();
    // Zero means that no pid has been written, and there would be no process to watch below.
    ASSERT_GT(feed, 0);
    sampler->cancel();
    // The feed is gone and the sampler's task has ended: nothing is left to
    // send another sample.
    auto seen = log.get().size();
    // The count is compared after this wait, which gives a late sample time to show up.
    EXPECT_TRUE(vx::testing::ends_within(feed));
    EXPECT_EQ(log.get().size(), seen);
    // The sampler must not create the run folder on its own.
    EXPECT_FALSE(fs::exists(flow_output_dir() / "missing"));
}

TEST(HwSampler, NoneWithoutTheTool) {
    test::GpuHome home;
    // The caller gets no sampler at all, not one that sends zeros.
    EXPECT_FALSE(start_hardware_sampler("run-3", flow_output_dir()).has_value());
}

}  // namespace
}  // namespace vx::app
