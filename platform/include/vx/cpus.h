// The CPUs this process may compute on: the CPUs of its affinity mask
// (sched_getaffinity, so a CPU set from taskset or a container counts), at
// most the CPU quota of its cgroup and of every cgroup above it (cgroup v2
// cpu.max, or the v1 cpu controller's quota and period; rounded up).
// std::thread::hardware_concurrency counts the machine's CPUs instead,
// whatever the process may use.
#pragma once

#include <optional>
#include <string_view>

namespace vx {

// At least 1; read afresh at every call (the mask is the calling thread's).
unsigned usable_cpus();

// The CPUs a cpu.max line allows ("<quota> <period>" in microseconds): the
// quota over the period rounded up, at least 1. "max ..." (no quota) and a
// line that is not two positive numbers give nothing.
std::optional<unsigned> quota_cpus(std::string_view cpu_max);

}  // namespace vx
