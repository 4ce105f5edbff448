// The console reporter of the benchmarks that measure ours against a peer:
// it keeps every repetition's time per benchmark (and named counters) and
// prints, at the end, the median time of each pair as "ours/peer" (below 1.0
// means ours is faster). Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true so that the repetitions of
// both sides of a pair alternate on a loaded machine.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Pair {
        std::string ours, peer;  // benchmark names as registered, without "/repeats:N"
    };
    explicit RatioReporter(std::vector<Pair> pairs, std::vector<std::string> counters = {})
        : pairs_(std::move(pairs)), counters_(std::move(counters)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = base_name(r.benchmark_name());
            times_[name].push_back(r.GetAdjustedRealTime() * unit_seconds(r.time_unit));
            for (const auto& c : counters_)
                if (auto it = r.counters.find(c); it != r.counters.end()) values_[name + " " + c].push_back(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [ours, peer] : pairs_) {
            auto a = times_.find(ours);
            auto b = times_.find(peer);
            if (a == times_.end() || b == times_.end()) continue;
            const double ta = median(a->second), tb = median(b->second);
            if (tb > 0)
                fmt::print("{:<34} / {:<26} = {:.2f}  (medians of {} and {} runs: {:.3g} s / {:.3g} s)\n", ours, peer,
                           ta / tb, a->second.size(), b->second.size(), ta, tb);
        }
        for (const auto& [name, list] : values_) fmt::print("{:<40} median {:.3g}\n", name, median(list));
    }

    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

private:
    static std::string base_name(std::string name) {
        if (auto at = name.find("/repeats:"); at != std::string::npos) name.erase(at);
        return name;
    }
    static double unit_seconds(benchmark::TimeUnit u) {
        switch (u) {
            case benchmark::kNanosecond: return 1e-9;
            case benchmark::kMicrosecond: return 1e-6;
            case benchmark::kMillisecond: return 1e-3;
            default: return 1;
        }
    }

    std::vector<Pair> pairs_;
    std::vector<std::string> counters_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, std::vector<double>> values_;
};

}  // namespace bench
