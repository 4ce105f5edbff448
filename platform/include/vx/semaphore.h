// vx::Semaphore: a strictly first-in first-out counting semaphore whose waits
// take a deadline and a stop token, with an optional cap on the number of
// waiters and a close that fails every waiter. Permits are RAII guards.
// Not owned here: the labels and messages of the gates built on it.
#pragma once

#include "vx/deadline.h"

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vx {

enum class AcquireError {
    TimedOut,  // the deadline passed first
    Stopped,   // the stop token was triggered first
    Full,      // as many callers as the cap allows are already waiting
    Closed,    // the semaphore was closed
};

class Semaphore;

// One held permit; returned to its semaphore when destroyed or released.
// The semaphore must outlive its permits.
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back now (the first waiter obtains it); idempotent.
    void release();
    bool held() const { return sem_ != nullptr; }
    explicit operator bool() const { return held(); }

private:
    friend class Semaphore;
    explicit Permit(Semaphore* sem) : sem_(sem) {}
    Semaphore* sem_ = nullptr;
};

class Semaphore {
public:
    // `max_waiting`: how many callers may wait at once; a further acquire
    // that would have to wait fails with Full. Empty means no cap.
    explicit Semaphore(std::size_t permits, std::optional<std::size_t> max_waiting = std::nullopt);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // Takes a permit, waiting in arrival order. A free permit is taken only
    // when nobody is waiting, so late callers never overtake the queue. A
    // waiter that times out or is stopped leaves the queue and the others
    // keep their order; a stop returns within a few milliseconds.
    std::expected<Permit, AcquireError> acquire(Deadline deadline = no_deadline,
                                                std::stop_token stop = {});
    // A permit when one is free and nobody waits; never blocks.
    std::optional<Permit> try_acquire();

    // Fails every current and later waiter with Closed; held permits stay
    // valid and may still be released.
    void close();
    bool closed() const;

    std::size_t available() const;
    std::size_t waiting() const;

private:
    friend class Permit;
    struct Waiter {
        std::condition_variable_any cv;
        bool granted = false;
    };
    void release_one();

    mutable std::mutex mu_;
    std::size_t available_;
    std::optional<std::size_t> max_waiting_;
    std::list<Waiter*> queue_;
    bool closed_ = false;
};

}  // namespace vx
