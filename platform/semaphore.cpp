// The FIFO semaphore of vx/semaphore.h. A release hands its permit straight
// to the first waiter (no barging), so order is exactly arrival order; each
// waiter sleeps on its own condition variable so a release wakes one thread.
#include "vx/semaphore.h"

namespace vx {

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        sem_ = std::exchange(other.sem_, nullptr);
    }
    return *this;
}

void Permit::release() {
    if (Semaphore* s = std::exchange(sem_, nullptr)) s->release_one();
}

Semaphore::Semaphore(std::size_t permits, std::optional<std::size_t> max_waiting)
    : available_(permits), max_waiting_(max_waiting) {}

Semaphore::~Semaphore() = default;

std::expected<Permit, AcquireError> Semaphore::acquire(Deadline deadline, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (closed_) return std::unexpected(AcquireError::Closed);
    if (available_ > 0 && queue_.empty()) {
        --available_;
        return Permit(this);
    }
    if (stop.stop_requested()) return std::unexpected(AcquireError::Stopped);
    if (max_waiting_ && queue_.size() >= *max_waiting_) return std::unexpected(AcquireError::Full);

    Waiter me;
    auto pos = queue_.insert(queue_.end(), &me);
    detail::wait_until(me.cv, lock, deadline, stop, [&] { return me.granted || closed_; });
    if (me.granted) return Permit(this);  // granted wins over a late stop or time-out
    if (!closed_) queue_.erase(pos);      // close() already emptied the queue
    if (closed_) return std::unexpected(AcquireError::Closed);
    if (stop.stop_requested()) return std::unexpected(AcquireError::Stopped);
    return std::unexpected(AcquireError::TimedOut);
}

std::optional<Permit> Semaphore::try_acquire() {
    std::lock_guard lock(mu_);
    if (closed_ || available_ == 0 || !queue_.empty()) return std::nullopt;
    --available_;
    return Permit(this);
}

void Semaphore::release_one() {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
        Waiter* w = queue_.front();
        queue_.pop_front();
        w->granted = true;
        w->cv.notify_one();
        return;
    }
    ++available_;
}

void Semaphore::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Waiter* w : queue_) w->cv.notify_one();
    queue_.clear();
}

bool Semaphore::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mu_);
    return available_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

}  // namespace vx
