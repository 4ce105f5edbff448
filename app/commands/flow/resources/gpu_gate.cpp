// The GPU gate: try the permit, else name the holder once in the log and
// queue on the semaphore (FIFO, deadline, stop token). The label is written
// after the permit is taken and cleared before it is returned.
#include "vx/flow/resources/gpu_gate.h"

#include "vx/flow/resources/resources_messages.h"
#include "vx/log.h"

#include <fmt/format.h>

namespace vx::app {

// Lets one holder at a time use the GPU and remembers its label for messages to those who wait.
// acquire_gpu_gate takes a permit, stores it with a shared pointer to the gate in a GpuGuard, then
// records the label; release undoes this in reverse. The mutex covers only the label, while the
// semaphore does the waiting.
std::optional<std::string> GpuGate::holder() const {
    std::lock_guard lock(mu_);
    return holder_;
}

GpuGuard& GpuGuard::operator=(GpuGuard&& other) noexcept {
    if (this != &other) {
        release();
        permit_ = std::move(other.permit_);
        gate_ = std::move(other.gate_);
    }
    return *this;
}

void GpuGuard::release() {
    // Without a permit the label belongs to someone else or gate_ may be null, so neither is
    // touched.
    if (!permit_.held()) {
        gate_.reset();
        return;
    }
    {
        std::lock_guard lock(gate_->mu_);
        gate_->holder_.reset();
    }
    permit_.release();
    // The pointer is dropped last, which keeps the gate alive while its permit is returned.
    gate_.reset();
}

const std::shared_ptr<GpuGate>& gpu_gate() {
    static const auto* gate = new std::shared_ptr<GpuGate>(std::make_shared<GpuGate>());
    return *gate;
}

std::expected<GpuGuard, std::string> acquire_gpu_gate(const std::shared_ptr<GpuGate>& gate, std::string label,
                                                      std::stop_token stop, const GpuGateParams& params) {
    GpuGuard guard;
    if (auto permit = gate->sem_.try_acquire()) {
        guard.permit_ = std::move(*permit);
    } else {
        std::string holder = gate->holder().value_or("");
        // A permit can be out with no label recorded, just after it is taken or just before it is
        // returned, hence the substitute text.
        if (holder.empty()) holder = msg::kUnknownHolder;
        VX_WARN(msg::kGpuLogTarget, msg::kWaiting, holder, label);
        auto waited = gate->sem_.acquire(deadline_after(params.wait_limit), stop);
        if (!waited) {
            switch (waited.error()) {
                case AcquireError::Closed:
                    return std::unexpected(std::string(msg::kGpuClosed));
                case AcquireError::Stopped:
                    return std::unexpected(fmt::format(msg::kGpuStopped, label));
                case AcquireError::TimedOut:
                case AcquireError::Full:
                    break;
            }
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(params.wait_limit).count();
            // This names the holder seen when the wait began, even if the permit has changed hands
            // since.
            return std::unexpected(fmt::format(msg::kGpuTimedOut, holder, seconds, label));
        }
        guard.permit_ = std::move(*waited);
    }
    guard.gate_ = gate;
    {
        std::lock_guard lock(gate->mu_);
        // The label is moved only now, because the log line and the error texts above still need
        // it.
        gate->holder_ = std::move(label);
    }
    return guard;
}

std::expected<GpuGuard, std::string> acquire_gpu_gate(std::string label, std::stop_token stop) {
    return acquire_gpu_gate(gpu_gate(), std::move(label), stop);
}

}  // namespace vx::app
