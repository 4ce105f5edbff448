// The process-wide CPU gate: at most 2 CPU-heavy jobs run at once and at most
// 16 are admitted (running or waiting); a job waits up to 300 s, first come
// first served, and the refusal texts name the running labels. A caller that
// must refuse at once but wait later admits first and waits afterwards.
#pragma once

#include "vx/semaphore.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

namespace vx::app::cpu {

inline constexpr std::size_t kMaxRunning = 2;
inline constexpr std::size_t kMaxAdmitted = 16;
inline constexpr std::chrono::seconds kWaitLimit{300};

class CpuSlot;

// A job's place in the count before it runs; dropping it while armed gives
// the place back.
class CpuAdmission {
public:
    CpuAdmission() = default;
    CpuAdmission(CpuAdmission&& o) noexcept : label_(std::move(o.label_)), armed_(std::exchange(o.armed_, false)) {}
    CpuAdmission& operator=(CpuAdmission&&) noexcept;
    ~CpuAdmission() { drop(); }

    const std::string& label() const { return label_; }
    bool armed() const { return armed_; }

private:
    friend std::expected<CpuAdmission, std::string> admit_cpu_job(std::string label);
    friend std::expected<CpuSlot, std::string> wait_cpu_slot(CpuAdmission, std::stop_token,
                                                             std::chrono::milliseconds);
    void drop();
    std::string label_;
    bool armed_ = false;
};

// A running job's hold on the gate: one run permit and one admission.
class CpuSlot {
public:
    CpuSlot() = default;
    CpuSlot(CpuSlot&& o) noexcept
        : label_(std::move(o.label_)), permit_(std::move(o.permit_)), admitted_(std::exchange(o.admitted_, false)) {}
    CpuSlot& operator=(CpuSlot&&) noexcept;
    ~CpuSlot();
    // Removes one running entry of the label, leaves the count and returns
    // the permit (the first waiter gets it); idempotent.
    void release();

private:
    friend std::expected<CpuSlot, std::string> wait_cpu_slot(CpuAdmission, std::stop_token,
                                                             std::chrono::milliseconds);
    std::string label_;
    Permit permit_;
    bool admitted_ = false;
};

// Counts the job in, or refuses at once when 16 are admitted.
std::expected<CpuAdmission, std::string> admit_cpu_job(std::string label);
// Waits for a run permit (the admission is taken over); on a time-out, a
// stop or a closed gate the admission is dropped and the text returned.
std::expected<CpuSlot, std::string> wait_cpu_slot(CpuAdmission admission, std::stop_token stop = {},
                                                  std::chrono::milliseconds wait_limit = kWaitLimit);
// admit_cpu_job, then wait_cpu_slot.
std::expected<CpuSlot, std::string> acquire_cpu_slot(std::string label, std::stop_token stop = {},
                                                     std::chrono::milliseconds wait_limit = kWaitLimit);

// The running labels in start order joined with "、"; empty when none run.
std::string cpu_slot_running_labels();
// Jobs admitted and not finished (waiting plus running).
std::size_t cpu_slot_admitted();
// Jobs waiting for a run permit.
std::size_t cpu_slot_waiting();

}  // namespace vx::app::cpu
