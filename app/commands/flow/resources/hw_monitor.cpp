// hw.json, the automatic and stored LTX-2 budgets, the hardware report and
// the run sampler. Every reader reads hw.json anew; only set_vram_budget
// writes it (whole, atomically).
#include "vx/flow/resources/hw_monitor.h"

#include "vx/data_layout.h"
#include "vx/data_dirs.h"
#include "vx/flow/resources/nvidia_smi.h"
#include "vx/flow/resources/resources_messages.h"
#include "vx/events/events.h"
#include "vx/shell/output_dirs.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/json.h"
#include "vx/log.h"
#include "vx/models/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

namespace vx::app {
namespace fs = std::filesystem;

// Works out how many GB of GPU memory the LTX-2 model may keep resident, and records GPU use while
// a run is going. A stored override wins over the automatic budget, which comes from a fresh GPU
// reading. Setting an override checks its limits, replaces the file and answers with a report
// built from the new state. The sampler is independent of the budget: its task turns each feed
// line into a sample for both a JSONL file and an event, until the feed ends or a stop is
// requested.
double mib_to_gb(uint64_t mib) { return static_cast<double>(mib) * 1048576.0 / kBytesPerGb; }

namespace {
constexpr uint32_t kMinBudgetGb = 4;
constexpr uint32_t kNoGpuCeilingGb = 12;

// The highest override accepted: total memory less 4 GB, rounded down, but not below the minimum.
// 24564 MiB is 25.76 GB and gives 21; 6144 MiB is 6.44 GB, which would give 2 and is raised to 4.
uint32_t budget_ceiling(const std::optional<GpuReading>& gpu) {
    if (!gpu || gpu->total_mib == 0) return kNoGpuCeilingGb;
    double c = std::floor(mib_to_gb(gpu->total_mib) - 4.0);
    return c < kMinBudgetGb ? kMinBudgetGb : static_cast<uint32_t>(c);
}

}  // namespace

fs::path hw_config_path() { return layout::path_of(layout::Place::hw_config); }

std::optional<uint32_t> read_hw_config() {
    auto text = vx::read_file(hw_config_path(), vx::read_limits::kJsonDocument);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("max_resident_gb");
    // The null that set_vram_budget stores for automatic fails the integer test, so it reads as no
    // override.
    if (it == value->end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are read as uint64_t so that a huge one cannot turn negative before the
    // range check; 4294967296 is one too many and gives none.
    if (it->is_number_unsigned()) {
        auto n = it->get<uint64_t>();
        if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        return static_cast<uint32_t>(n);
    }
    auto n = it->get<int64_t>();
    if (n < 0 || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(n);
}

uint32_t ltx2_max_resident_gb() {
    // The GPU is queried only when no override is stored.
    if (auto stored = read_hw_config()) return *stored;
    return records::auto_budget_gb(query_gpu_info());
}

uint64_t ltx2_transformer_bytes() {
    std::error_code ec;
    fs::directory_iterator it(models::models_dir() / "ltx-2" / "transformer", ec);
    // A missing or unreadable folder counts as size 0 instead of throwing.
    if (ec) return 0;
    uint64_t largest = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() != ".safetensors") continue;
        std::error_code size_ec;
        // A separate error code lets one unreadable file be skipped without ending the walk. It
        // must be checked, because file_size returns the largest possible value on failure.
        auto size = fs::file_size(it->path(), size_ec);
        if (!size_ec && size > largest) largest = size;
    }
    return largest;
}

double ltx2_transformer_size() { return static_cast<double>(ltx2_transformer_bytes()) / kBytesPerGb; }

records::GpuInfo hardware_report() {
    return records::gpu_info(query_gpu_info(), read_hw_config(), ltx2_transformer_bytes());
}

std::expected<records::GpuInfo, std::string> set_vram_budget(std::optional<uint32_t> gb) {
    if (gb) {
        // Checked before the ceiling, so a value that is too small is refused without running
        // nvidia-smi.
        if (*gb < kMinBudgetGb) return std::unexpected(fmt::format(msg::kBudgetTooSmall, *gb));
        uint32_t ceiling = budget_ceiling(query_gpu_info());
        if (*gb > ceiling) {
            auto report = hardware_report();
            std::string name = report.name.empty() ? std::string(msg::kNoGpuName) : report.name;
            // Rounded to whole GB for the text only: 24564 MiB shows as 26.
            auto total = static_cast<uint64_t>(std::llround(mib_to_gb(report.total_mib)));
            return std::unexpected(
                fmt::format(msg::kBudgetAboveCeiling, *gb, ceiling, name, total));
        }
    }
    auto path = hw_config_path();
    std::error_code ec;
    vx::paths::create_dirs(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    Json doc = Json::object();
    // The document starts empty, so other keys of an earlier file are not kept.
    doc["max_resident_gb"] = gb ? Json(*gb) : Json(nullptr);
    if (auto written = write_file_atomic(path, json::write(doc)); !written)
        return std::unexpected(written.error().message());
    return hardware_report();
}

HwSample parse_hw_sample_line(std::string_view line, std::string execution_id, uint64_t t_ms) {
    HwSample s;
    s.execution_id = std::move(execution_id);
    s.t_ms = t_ms;
    // The slots follow the column order of gpu_feed_query_argv; change both together. "8123,
    // 24564, 37" gives used 8123, total 24564, util 37.
    uint64_t* slots[] = {&s.used_mib, &s.total_mib, &s.util_pct};
    for (auto* slot : slots) {
        auto comma = line.find(',');
        *slot = parse_unsigned_field(line.substr(0, comma)).value_or(0);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return s;
}

HwSampler& HwSampler::operator=(HwSampler&& other) noexcept {
    if (this != &other) {
        // The sampler held so far is stopped and waited for before its task is replaced.
        cancel();
        task_ = std::move(other.task_);
    }
    return *this;
}

void HwSampler::cancel() {
    if (!task_.valid()) return;
    // The stop must come before the wait, which would otherwise last until the feed ended by
    // itself.
    task_.request_stop();
    task_.wait();
    task_ = {};
}

void HwSampler::wait() const {
    if (task_.valid()) task_.wait();
}

namespace {
// Owns the feed process, so returning from the loop also ends the tool.
void sample_hardware(Process feed, const fs::path& run_dir, const std::string& execution_id, std::stop_token stop) {
    auto start = std::chrono::steady_clock::now();
    auto fd = vx::open_file(run_dir / "metrics.jsonl", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Without the file the loop still runs and the events still go out.
    if (!fd) VX_DEBUG(msg::kHardwareLogTarget, "metrics.jsonl not opened in {}", run_dir.string());
    while (true) {
        auto line = feed.read_line(no_deadline, stop);
        if (!line) break;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        auto elapsed = std::chrono::steady_clock::now() - start;
        auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        auto sample = parse_hw_sample_line(*line, execution_id, t_ms < 0 ? 0 : static_cast<uint64_t>(t_ms));
        Json payload = vx::to_json_value(sample);
        // Written before the payload is moved into the event. A failed write is ignored so that
        // sampling goes on.
        if (fd) (void)vx::write_all(fd->get(), json::write(payload) + "\n");
        events().emit(kHwEvent, std::move(payload));
    }
}
}  // namespace

std::optional<HwSampler> start_hardware_sampler(std::string execution_id, fs::path run_dir) {
    // Started before the task, so a tool that cannot start yields none and no task is spawned.
    auto feed = start_gpu_feed();
    if (!feed) return std::nullopt;
    auto task = spawn("hw-sampler", [feed = std::move(*feed), run_dir = std::move(run_dir),
                                     id = std::move(execution_id)](std::stop_token stop) mutable {
        sample_hardware(std::move(feed), run_dir, id, stop);
    });
    return HwSampler(std::move(task));
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(HwSample)

}  // namespace vx::app
