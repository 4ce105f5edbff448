// Test helper: installs a logger that keeps every line (or those a filter
// lets through) in memory while it lives, so tests can check which lines
// were written and in what order; afterwards nothing is logged.
#pragma once

#include "vx/log.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx::testing {

class LogCapture {
public:
    explicit LogCapture(vx::log::Filter filter = vx::log::Filter({{"", vx::log::Level::Trace}}))
        : sink_(std::make_shared<Sink>()) {
        vx::log::install(std::move(filter), sink_);
    }
    ~LogCapture() { vx::log::install(vx::log::Filter(), nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }
    // Every line so far, as written.
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }
    void clear() {
        std::lock_guard lock(sink_->mutex);
        sink_->lines.clear();
    }
    // Index of the first line that contains `text`, or -1.
    int find(std::string_view text) const {
        auto all = lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    bool contains(std::string_view text) const { return find(text) >= 0; }
    size_t count(std::string_view text) const {
        auto all = lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

private:
    struct Sink : vx::log::Sink {
        std::mutex mutex;
        std::vector<std::string> lines;
        std::expected<size_t, std::string> write_all(std::string_view bytes) override {
            std::lock_guard lock(mutex);
            lines.emplace_back(bytes);
            return bytes.size();
        }
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace vx::testing
