// The least CPU gate: one Semaphore of 2 permits, an admission count capped
// at 16 and the list of running labels, all process-wide.
#include "commands/cpu_slot/cpu_slot.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vx::app::cpu {
namespace {
// Counts a job in, makes it wait for a run permit, and undoes both when its slot is released.
// acquire_cpu_slot takes an admission under the mutex, waits on the semaphore with the mutex free
// so that other jobs can still enter, leave or be refused, and then lists the label. The returned
// CpuSlot carries all three back through release.
constexpr std::size_t kRun = 2;
constexpr std::size_t kAdmit = 16;

struct Gate {
    Semaphore sem{kRun};
    std::mutex mu;
    std::size_t admitted = 0;
    std::vector<std::string> running;
};
Gate& gate() {
    static Gate g;
    return g;
}
std::string running_text(Gate& g) {
    std::string s;
    for (auto& l : g.running) s += (s.empty() ? "" : "、") + l;
    return s;
}
}  // namespace

CpuSlot& CpuSlot::operator=(CpuSlot&& o) noexcept {
    if (this != &o) {
        // Gives back what this slot holds before it is overwritten.
        release();
        label_ = std::move(o.label_);
        permit_ = std::move(o.permit_);
        admitted_ = std::exchange(o.admitted_, false);
    }
    return *this;
}

CpuSlot::~CpuSlot() { release(); }

void CpuSlot::release() {
    // Makes a second release, and that of a default or moved-from slot, do nothing.
    if (!admitted_) return;
    admitted_ = false;
    auto& g = gate();
    {
        std::lock_guard lock(g.mu);
        // Labels may repeat, so just one matching entry is removed. This comes before the permit
        // is returned, so the next job is not listed beside a finished one.
        auto it = std::find(g.running.begin(), g.running.end(), label_);
        if (it != g.running.end()) g.running.erase(it);
        --g.admitted;
    }
    permit_.release();
}

std::expected<CpuSlot, std::string> acquire_cpu_slot(std::string label, std::stop_token stop,
                                                     std::chrono::seconds wait_limit) {
    auto& g = gate();
    {
        std::lock_guard lock(g.mu);
        // With 2 running and 14 waiting, the next job is refused without waiting.
        if (g.admitted >= kAdmit) {
            std::string now = g.running.empty() ? "" : fmt::format("当前在跑：{}。", running_text(g));
            return std::unexpected(fmt::format("{0}的任务过多（同时最多 {1} 个在跑、{2} 个在跑或排队）。{3}{0}请等前面的完成再提交。",
                                               label, kRun, kAdmit, now));
        }
        ++g.admitted;
    }
    auto permit = g.sem.acquire(deadline_after(wait_limit), stop);
    {
        std::lock_guard lock(g.mu);
        if (!permit) {
            // Without this, each failed wait would lower the limit for good.
            --g.admitted;
            if (permit.error() == AcquireError::Closed) return std::unexpected(fmt::format("{}闸门已关闭", label));
            return std::unexpected(fmt::format("{}排队超过 {} 秒仍未轮到（现在在跑：{}），请稍后重试", label,
                                               wait_limit.count(), running_text(g)));
        }
        g.running.push_back(label);
    }
    CpuSlot slot;
    slot.label_ = std::move(label);
    slot.permit_ = std::move(*permit);
    slot.admitted_ = true;
    return slot;
}

}  // namespace vx::app::cpu
