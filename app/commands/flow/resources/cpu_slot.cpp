// The CPU gate: an atomic admission count capped at 16, a FIFO semaphore of
// 2 run permits, and the running labels behind a mutex held only to append,
// remove or join them.
#include "vx/flow/resources/cpu_slot.h"

#include "vx/flow/resources/resources_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace vx::app::cpu {
namespace {

// Limits how many CPU jobs run at once and how many may be in the system at all. admit_cpu_job
// counts a job in, wait_cpu_slot trades that admission for a CpuSlot once the semaphore grants a
// permit, and releasing the slot undoes it all. The admitted count therefore covers waiting and
// running jobs together. The flags armed_ and admitted_ record which object still owes the
// decrement, so that it happens once.
struct Gate {
    Semaphore sem{kMaxRunning};
    std::atomic<std::size_t> admitted{0};
    std::mutex mu;
    std::vector<std::string> running;
};
Gate& gate() {
    // The gate is never deleted, so slots released during static destruction can still use it.
    static auto* g = new Gate;
    return *g;
}

}  // namespace

std::string cpu_slot_running_labels() {
    auto& g = gate();
    std::lock_guard lock(g.mu);
    std::string s;
    for (const auto& l : g.running) {
        if (!s.empty()) s += "、";
        s += l;
    }
    return s;
}

std::size_t cpu_slot_admitted() { return gate().admitted.load(); }

std::size_t cpu_slot_waiting() { return gate().sem.waiting(); }

CpuAdmission& CpuAdmission::operator=(CpuAdmission&& o) noexcept {
    if (this != &o) {
        // Any admission already held is given back first; overwriting the flag would leave the
        // count too high for good.
        drop();
        label_ = std::move(o.label_);
        armed_ = std::exchange(o.armed_, false);
    }
    return *this;
}

void CpuAdmission::drop() {
    if (std::exchange(armed_, false)) gate().admitted.fetch_sub(1);
}

CpuSlot& CpuSlot::operator=(CpuSlot&& o) noexcept {
    if (this != &o) {
        release();
        label_ = std::move(o.label_);
        permit_ = std::move(o.permit_);
        admitted_ = std::exchange(o.admitted_, false);
    }
    return *this;
}

CpuSlot::~CpuSlot() { release(); }

void CpuSlot::release() {
    // The exchange makes a second release, or one on a moved-from slot, do nothing.
    if (!std::exchange(admitted_, false)) return;
    auto& g = gate();
    {
        std::lock_guard lock(g.mu);
        // Labels may repeat; removing the first equal one is enough, because equal labels are
        // interchangeable in the list.
        auto it = std::find(g.running.begin(), g.running.end(), label_);
        if (it != g.running.end()) g.running.erase(it);
    }
    // The label and the count go before the permit, so a job that gets this permit never appears
    // beside the one it replaces.
    g.admitted.fetch_sub(1);
    permit_.release();
}

std::expected<CpuAdmission, std::string> admit_cpu_job(std::string label) {
    auto& g = gate();
    // Adding first and undoing on refusal keeps two callers from both taking the last place. With
    // the cap at 16, the caller that reads 15 gets in and one that reads 16 steps back.
    if (g.admitted.fetch_add(1) >= kMaxAdmitted) {
        g.admitted.fetch_sub(1);
        auto labels = cpu_slot_running_labels();
        std::string note = labels.empty() ? "" : fmt::format(msg::kRunningNote, labels);
        return std::unexpected(
            fmt::format(msg::kTooMany, label, kMaxRunning, kMaxAdmitted, note));
    }
    CpuAdmission a;
    a.label_ = std::move(label);
    a.armed_ = true;
    return a;
}

std::expected<CpuSlot, std::string> wait_cpu_slot(CpuAdmission admission, std::stop_token stop,
                                                  std::chrono::milliseconds wait_limit) {
    auto& g = gate();
    auto permit = g.sem.acquire(deadline_after(wait_limit), stop);
    if (!permit) {
        // Only the flag and the count change here, so label_ can still be used in the messages
        // below.
        admission.drop();
        switch (permit.error()) {
            case AcquireError::Closed:
                return std::unexpected(fmt::format(msg::kCpuClosed, admission.label_));
            case AcquireError::Stopped:
                return std::unexpected(fmt::format(msg::kCpuStopped, admission.label_));
            case AcquireError::TimedOut:
            case AcquireError::Full:
                break;
        }
        // The cast cuts off fractions, so a limit of 1500 ms is reported as 1.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count();
        return std::unexpected(
            fmt::format(msg::kCpuTimedOut, admission.label_, seconds, cpu_slot_running_labels()));
    }
    {
        std::lock_guard lock(g.mu);
        g.running.push_back(admission.label_);
    }
    CpuSlot slot;
    slot.label_ = std::move(admission.label_);
    slot.permit_ = std::move(*permit);
    // The duty to decrement passes to the slot, and the count itself stays unchanged.
    slot.admitted_ = std::exchange(admission.armed_, false);
    return slot;
}

std::expected<CpuSlot, std::string> acquire_cpu_slot(std::string label, std::stop_token stop,
                                                     std::chrono::milliseconds wait_limit) {
    auto admission = admit_cpu_job(std::move(label));
    if (!admission) return std::unexpected(std::move(admission.error()));
    return wait_cpu_slot(std::move(*admission), stop, wait_limit);
}

}  // namespace vx::app::cpu
