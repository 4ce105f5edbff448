// vx::Channel<T>: a blocking multi-producer multi-consumer queue with an
// optional capacity and a close. After close() senders fail at once and
// receivers drain what is left, then see Closed. Every blocking call takes a
// deadline and a stop token. Order is first-in first-out per channel.
#pragma once

#include "vx/deadline.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vx {

enum class ChannelError {
    TimedOut,  // the deadline passed first
    Stopped,   // the stop token was triggered first
    Closed,    // send: the channel is closed; recv: closed and drained
    Full,      // try_send on a channel at capacity
    Empty,     // try_recv on an open, empty channel
};

template <class T>
class Channel {
public:
    // `capacity`: the most values held at once (send waits for room); empty
    // means unbounded. A capacity of 0 is taken as 1.
    explicit Channel(std::optional<std::size_t> capacity = std::nullopt)
        : capacity_(capacity ? std::optional<std::size_t>(*capacity ? *capacity : 1) : std::nullopt) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::expected<void, ChannelError> send(T value, Deadline deadline = no_deadline,
                                           std::stop_token stop = {}) {
        std::unique_lock lock(mu_);
        bool ready = detail::wait_until(not_full_, lock, deadline, stop,
                                        [&] { return closed_ || has_room(); });
        if (closed_) return std::unexpected(ChannelError::Closed);
        if (!ready) return std::unexpected(stop.stop_requested() ? ChannelError::Stopped
                                                                 : ChannelError::TimedOut);
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return {};
    }

    std::expected<void, ChannelError> try_send(T value) {
        std::lock_guard lock(mu_);
        if (closed_) return std::unexpected(ChannelError::Closed);
        if (!has_room()) return std::unexpected(ChannelError::Full);
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return {};
    }

    std::expected<T, ChannelError> recv(Deadline deadline = no_deadline, std::stop_token stop = {}) {
        std::unique_lock lock(mu_);
        bool ready = detail::wait_until(not_empty_, lock, deadline, stop,
                                        [&] { return closed_ || !items_.empty(); });
        if (!items_.empty()) return pop();
        if (closed_) return std::unexpected(ChannelError::Closed);
        (void)ready;
        return std::unexpected(stop.stop_requested() ? ChannelError::Stopped
                                                     : ChannelError::TimedOut);
    }

    std::expected<T, ChannelError> try_recv() {
        std::lock_guard lock(mu_);
        if (!items_.empty()) return pop();
        return std::unexpected(closed_ ? ChannelError::Closed : ChannelError::Empty);
    }

    // Refuses further sends and wakes every waiter; values already queued
    // are still delivered. Idempotent.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    bool has_room() const { return !capacity_ || items_.size() < *capacity_; }
    T pop() {
        T v = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable_any not_empty_;
    std::condition_variable_any not_full_;
    std::deque<T> items_;
    std::optional<std::size_t> capacity_;
    bool closed_ = false;
};

}  // namespace vx
