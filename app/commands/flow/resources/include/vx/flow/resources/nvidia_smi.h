// The three nvidia-smi queries the program runs (GPU processes, one reading
// of the first GPU, the once-a-second run feed) and the parsers of their CSV
// lines. A tool that is missing, cannot start or fails means "no reading";
// it is never reported as a failure. The tool is found through PATH.
#pragma once

#include "vx/process.h"
#include "vx/record.h"
#include "vx/records/plugin_records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// One reading of the first GPU: name, total and used memory in MiB.
using GpuReading = records::GpuQuery;

// One compute process on the GPU as the driver reports it.
struct GpuProcess {
    uint32_t pid = 0;
    std::string name;
    uint64_t used_mib = 0;
    bool operator==(const GpuProcess&) const = default;
};
VX_RECORD(GpuProcess, vx::field("pid", &GpuProcess::pid), vx::field("name", &GpuProcess::name),
          vx::field("used_mib", &GpuProcess::used_mib))
VX_RECORD_EXTERN(GpuProcess)

// The program name and the arguments of each query.
inline constexpr std::string_view kNvidiaSmi = "nvidia-smi";
std::vector<std::string> gpu_processes_query_argv();
std::vector<std::string> gpu_reading_query_argv();
std::vector<std::string> gpu_feed_query_argv();

// A trimmed decimal with an optional leading "+", nothing else.
std::optional<uint64_t> parse_unsigned_field(std::string_view text);

// The first line of a reading query's output: "name, total, used".
std::optional<GpuReading> parse_gpu_reading(std::string_view output);
// Every "pid, name, used" line; a line whose pid is not a number or that has
// no name is skipped, an unparsable used value reads 0.
std::vector<GpuProcess> parse_gpu_processes(std::string_view output);

// Blocking: runs the query and waits (bounded) for it.
std::optional<GpuReading> query_gpu_info();
std::vector<GpuProcess> query_gpu_processes();

// Starts the run feed with stdout piped and stderr discarded; dropping the
// handle ends the tool.
std::expected<Process, std::string> start_gpu_feed();

}  // namespace vx::app
