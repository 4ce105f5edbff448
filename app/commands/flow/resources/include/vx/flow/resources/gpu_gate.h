// The process-wide GPU gate: one permit, handed out first come first served,
// with the label of its holder for the waiting line and the time-out text.
// GpuGuard is the proof of holding it; dropping the guard clears the label
// and then returns the permit. Memory checks and worker bookkeeping are not
// here (worker_slot, hardware).
#pragma once

#include "vx/semaphore.h"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace vx::app {

struct GpuGateParams {
    // How long a job that finds the gate taken waits for it.
    std::chrono::milliseconds wait_limit = std::chrono::seconds(180);
};

class GpuGate;
class GpuGuard;

// Takes the gate for `label`. When it is taken, logs the waiting line once
// and waits in arrival order up to params.wait_limit; fails with the time-out
// text (naming the holder seen when the wait began), the closed text, or,
// when `stop` is requested, the stopped text within a few milliseconds.
std::expected<GpuGuard, std::string> acquire_gpu_gate(const std::shared_ptr<GpuGate>& gate, std::string label,
                                                      std::stop_token stop = {},
                                                      const GpuGateParams& params = {});

class GpuGate {
public:
    GpuGate() = default;
    GpuGate(const GpuGate&) = delete;
    GpuGate& operator=(const GpuGate&) = delete;

    // The holder's label; none while the gate is free (and in the short moment
    // between a permit being taken and its label being written).
    std::optional<std::string> holder() const;
    // Jobs queued for the permit right now.
    std::size_t waiting() const { return sem_.waiting(); }
    // Fails every current and later waiter with the closed text. Nothing in
    // the program closes the gate; tests do.
    void close() { sem_.close(); }

private:
    friend class GpuGuard;
    friend std::expected<GpuGuard, std::string> acquire_gpu_gate(const std::shared_ptr<GpuGate>&, std::string,
                                                                 std::stop_token, const GpuGateParams&);
    Semaphore sem_{1};
    mutable std::mutex mu_;
    std::optional<std::string> holder_;
};

// Holding one keeps the gate. Move-only; release() or destruction first
// clears the holder label, then returns the permit (the first waiter gets it).
class GpuGuard {
public:
    GpuGuard() = default;
    GpuGuard(GpuGuard&&) noexcept = default;
    GpuGuard& operator=(GpuGuard&& other) noexcept;
    GpuGuard(const GpuGuard&) = delete;
    GpuGuard& operator=(const GpuGuard&) = delete;
    ~GpuGuard() { release(); }

    void release();
    bool held() const { return permit_.held(); }
    explicit operator bool() const { return held(); }

private:
    friend std::expected<GpuGuard, std::string> acquire_gpu_gate(const std::shared_ptr<GpuGate>&, std::string,
                                                                 std::stop_token, const GpuGateParams&);
    Permit permit_;
    std::shared_ptr<GpuGate> gate_;
};

// The one gate of the process, created on first use and never destroyed.
const std::shared_ptr<GpuGate>& gpu_gate();

// acquire_gpu_gate on the process-wide gate.
std::expected<GpuGuard, std::string> acquire_gpu_gate(std::string label, std::stop_token stop = {});

}  // namespace vx::app
