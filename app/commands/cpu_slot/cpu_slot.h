// The least form of the process-wide CPU gate: at most 16 jobs admitted
// (running or waiting) and 2 run permits, FIFO, with the running labels kept
// for the refusal texts. The preview proxies take it; the full resource
// manager replaces this file's body, not its callers.
#pragma once

#include "vx/semaphore.h"

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

namespace vx::app::cpu {

struct GateState;

// Holds one run permit and one admission while it lives.
class CpuSlot {
public:
    CpuSlot() = default;
    CpuSlot(CpuSlot&& o) noexcept
        : label_(std::move(o.label_)), permit_(std::move(o.permit_)), admitted_(std::exchange(o.admitted_, false)) {}
    CpuSlot& operator=(CpuSlot&&) noexcept;
    ~CpuSlot();
    void release();

private:
    friend std::expected<CpuSlot, std::string> acquire_cpu_slot(std::string label, std::stop_token stop,
                                                                std::chrono::seconds wait_limit);
    std::string label_;
    Permit permit_;
    bool admitted_ = false;
};

// Admits the job and waits (up to `wait_limit`) for a run permit; failures
// carry the gate's texts.
std::expected<CpuSlot, std::string> acquire_cpu_slot(std::string label, std::stop_token stop = {},
                                                     std::chrono::seconds wait_limit = std::chrono::seconds(300));

}  // namespace vx::app::cpu
