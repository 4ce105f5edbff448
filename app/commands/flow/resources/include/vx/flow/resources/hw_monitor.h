// What the GPU looks like and how much of its memory the LTX-2 model may keep
// resident: the override in "hw.json", the automatic budget from the free
// memory, the transformer size on disk, the hardware report, and the per-run
// sampler that turns the nvidia-smi feed into "flow://hw" events and the run
// folder's "metrics.jsonl".
#pragma once

#include "vx/record.h"
#include "vx/records/plugin_records.h"
#include "vx/task.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app {

inline constexpr std::string_view kHwEvent = "flow://hw";

// Sizes in GB count 10^9 bytes; the GPU's figures come in MiB.
inline constexpr double kBytesPerGb = 1e9;
double mib_to_gb(uint64_t mib);

// <flow output folder>/hw.json
std::filesystem::path hw_config_path();
// The stored override in GB; none for automatic (missing, unreadable, not an
// object, or "max_resident_gb" not a non-negative integer).
std::optional<uint32_t> read_hw_config();
// The override when set, else the automatic budget.
uint32_t ltx2_max_resident_gb();
// The largest "*.safetensors" file directly in models/ltx-2/transformer.
uint64_t ltx2_transformer_bytes();
double ltx2_transformer_size();  // in GB (10^9 bytes)

// The hardware report (flow_hardware).
records::GpuInfo hardware_report();
// flow_set_vram_budget: checks and stores the override (none: automatic) and
// replies with the new report.
std::expected<records::GpuInfo, std::string> set_vram_budget(std::optional<uint32_t> gb);

// One sample of a run's GPU feed.
struct HwSample {
    std::string execution_id;
    uint64_t t_ms = 0;
    uint64_t used_mib = 0;
    uint64_t total_mib = 0;
    uint64_t util_pct = 0;
    bool operator==(const HwSample&) const = default;
};
VX_RECORD(HwSample, vx::field("executionId", &HwSample::execution_id), vx::field("tMs", &HwSample::t_ms),
          vx::field("usedMib", &HwSample::used_mib), vx::field("totalMib", &HwSample::total_mib),
          vx::field("utilPct", &HwSample::util_pct))
VX_RECORD_EXTERN(HwSample)

// "used, total, util" of one feed line; missing or non-numeric fields read 0.
HwSample parse_hw_sample_line(std::string_view line, std::string execution_id, uint64_t t_ms);

// The running sampler of one run. Cancelling (or dropping) it ends the feed
// process and waits for the task; "metrics.jsonl" then holds every sample.
class HwSampler {
public:
    HwSampler() = default;
    explicit HwSampler(Task<void> task) : task_(std::move(task)) {}
    HwSampler(HwSampler&&) noexcept = default;
    HwSampler& operator=(HwSampler&& other) noexcept;
    ~HwSampler() { cancel(); }

    void cancel();
    // Blocks until the feed has ended by itself (tests).
    void wait() const;
    bool valid() const { return task_.valid(); }

private:
    Task<void> task_;
};

// Starts nvidia-smi's once-a-second feed and the task that samples it into
// `run_dir`/metrics.jsonl and "flow://hw"; none when the tool cannot start.
std::optional<HwSampler> start_hardware_sampler(std::string execution_id, std::filesystem::path run_dir);

}  // namespace vx::app
