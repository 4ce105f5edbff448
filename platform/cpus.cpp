// The usable CPUs of vx/cpus.h: the affinity mask counted with a set large
// enough for the machine, then the CPU quotas of the process's cgroups up to
// their roots (cgroup v2, and the v1 cpu controller of older hosts).
#include "vx/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

namespace vx {
namespace {

unsigned affinity_cpus() {
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return 1;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int rc = ::sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return unsigned(std::max(count, 1));
        if (errno != EINVAL) return 1;  // EINVAL: the kernel's mask is larger
    }
    return 1;
}

std::optional<std::string> first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The quota of one cgroup folder: cpu.max (v2), or the v1 pair
// cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: none).
std::optional<unsigned> folder_quota(const std::filesystem::path& dir) {
    if (auto line = first_line(dir / "cpu.max")) return quota_cpus(*line);
    auto quota = first_line(dir / "cpu.cfs_quota_us"), period = first_line(dir / "cpu.cfs_period_us");
    if (quota && period) return quota_cpus(*quota + " " + *period);
    return std::nullopt;
}

// The least quota from the process's cgroup up to the root of its
// hierarchy: the unified one ("0::/path", mounted at /sys/fs/cgroup) or the
// v1 cpu controller's ("3:cpu,cpuacct:/path", at /sys/fs/cgroup/cpu,cpuacct).
// In a container the path may name the host's folders, which are not there:
// the walk then reaches the container's own root.
std::optional<unsigned> cgroup_quota() {
    std::ifstream in("/proc/self/cgroup");
    std::optional<unsigned> least;
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        bool cpu = false;
        for (size_t at = 0; at <= controllers.size();) {
            const size_t comma = std::min(controllers.find(',', at), controllers.size());
            cpu = cpu || controllers.substr(at, comma - at) == "cpu";
            at = comma + 1;
        }
        if (!controllers.empty() && !cpu) continue;
        const std::filesystem::path root = std::filesystem::path("/sys/fs/cgroup") / controllers;
        for (std::filesystem::path p = std::filesystem::path(line.substr(b + 1)).relative_path();; p = p.parent_path()) {
            if (auto q = folder_quota(root / p)) least = std::min(least.value_or(*q), *q);
            if (p.empty()) break;
        }
    }
    return least;
}

std::optional<uint64_t> number(std::string_view s) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
    return v;
}

}  // namespace

std::optional<unsigned> quota_cpus(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto quota = number(line.substr(0, space));
    auto period = number(line.substr(space + 1));
    if (!quota || !period) return std::nullopt;
    const uint64_t cpus = (*quota + *period - 1) / *period;
    return unsigned(std::clamp<uint64_t>(cpus, 1, 1u << 20));
}

unsigned usable_cpus() {
    const unsigned cpus = affinity_cpus();
    if (auto quota = cgroup_quota()) return std::min(cpus, *quota);
    return cpus;
}

}  // namespace vx
