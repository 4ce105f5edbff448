// The machine's one-minute load average, which the engine benchmarks report
// beside their timings so that a figure taken on a busy machine says so.
#pragma once

#include <cstdio>

namespace bench {

inline double load_average() {
    double one_minute = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one_minute) != 1) one_minute = 0;
        std::fclose(f);
    }
    return one_minute;
}

}  // namespace bench
