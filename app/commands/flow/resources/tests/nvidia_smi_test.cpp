// The nvidia-smi queries through a fake tool on PATH: the CSV parsers, the
// argument lists, and "no reading" for a missing or failing tool.
#include "vx/flow/resources/nvidia_smi.h"

#include "fake_gpu.h"

#include <gtest/gtest.h>

namespace vx::records {
// Stands in the namespace of GpuQuery so that argument-dependent lookup finds it when
// std::optional and the test macros compare readings. All three fields count, so a reading with
// only the right name does not pass.
bool operator==(const GpuQuery& a, const GpuQuery& b) {
    return a.name == b.name && a.total_mib == b.total_mib && a.used_mib == b.used_mib;
}
}  // namespace vx::records

namespace vx::app {
namespace {

TEST(GpuReadingParse, Lines) {
    struct Case {
        std::string out;
        std::optional<GpuReading> want;
    };
    // Only the first line is used. Fields are trimmed, a leading plus is accepted, and a fourth
    // field is ignored. One missing or bad number drops the whole reading, and "1 5" is bad
    // because of the space inside it.
    const Case cases[] = {
        {"NVIDIA GeForce RTX 4090, 24564, 20000\n", GpuReading{"NVIDIA GeForce RTX 4090", 24564, 20000}},
        {"  A100 ,+81920,  0 , extra\nB, 1, 2\n", GpuReading{"A100", 81920, 0}},
        {"T4, 15360, 1", GpuReading{"T4", 15360, 1}},
        {"T4, 15360\n", std::nullopt},
        {"T4, 15360, [N/A]\n", std::nullopt},
        {"T4, -1, 0\n", std::nullopt},
        {"T4, 1 5, 0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_gpu_reading(c.out), c.want) << c.out;
}

TEST(GpuProcessParse, SkipsBadLinesAndZeroesBadMemory) {
    // Bad memory is less serious than a bad pid: "+88" and "99" keep their lines with memory 0,
    // while "x12" has no valid pid and "77" has no name, so both lines are dropped.
    auto got = parse_gpu_processes(
        "1234, /opt/w/vexlume-flux-worker, 8000\r\n"
        "x12, bad, 1\n"
        "77\n"
        "\n"
        "+88, python3, [N/A]\n"
        "99, name\n");
    EXPECT_EQ(got, (std::vector<GpuProcess>{
                       {1234, "/opt/w/vexlume-flux-worker", 8000}, {88, "python3", 0}, {99, "name", 0}}));
    // 4294967296 is 2 to the power 32, one past the largest 32-bit pid, so the line is dropped and
    // the number does not wrap to 0.
    EXPECT_TRUE(parse_gpu_processes("4294967296, too-big, 1\n").empty());
}

TEST(NvidiaSmiQuery, ReadsTheFirstLineWithTheDocumentedArguments) {
    test::GpuHome home;
    home.install_smi("NVIDIA GeForce RTX 4090, 24564, 20000\nsecond, 1, 1\n", "5, w, 7\n");
    // With two cards listed, the first one is the reading.
    EXPECT_EQ(query_gpu_info(), (GpuReading{"NVIDIA GeForce RTX 4090", 24564, 20000}));
    EXPECT_EQ(query_gpu_processes(), (std::vector<GpuProcess>{{5, "w", 7}}));
    // Each query runs the tool exactly once, in the order of the calls above.
    EXPECT_EQ(home.smi_calls(), (std::vector<std::string>{
                                    "--query-gpu=name,memory.total,memory.used --format=csv,noheader,nounits",
                                    "--query-compute-apps=pid,process_name,used_memory --format=csv,noheader,nounits"}));
}

TEST(NvidiaSmiQuery, MissingOrFailingToolGivesNoReading) {
    test::GpuHome home;
    EXPECT_EQ(query_gpu_info(), std::nullopt);
    EXPECT_TRUE(query_gpu_processes().empty());
    EXPECT_FALSE(start_gpu_feed().has_value());
    // The fake prints valid lines but exits with 9, so the output must be thrown away because of
    // the exit code alone.
    home.install_smi("T4, 15360, 1\n", "5, w, 7\n", "", 9);
    EXPECT_EQ(query_gpu_info(), std::nullopt);
    EXPECT_TRUE(query_gpu_processes().empty());
}

}  // namespace
}  // namespace vx::app
