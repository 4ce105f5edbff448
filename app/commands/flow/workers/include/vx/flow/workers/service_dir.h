// ServiceDir: the registry of the live worker processes that the program
// started and still owns, one LiveWorker per worker label. Sessions and
// worker slots register and remove entries; the services commands list and
// stop them. The lock is held only for the map operation itself.
#pragma once

#include "vx/record.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

struct LiveWorker {
    std::string worker;        // the worker label, also the registry key
    std::string execution_id;  // the run or task it serves; empty when none
    std::string cmd;           // program path, then the arguments, joined by single spaces
    std::optional<uint32_t> pid;
    uint64_t started_ms = 0;   // registration time, ms since the Unix epoch
    bool gpu = false;          // started as a GPU worker
    bool operator==(const LiveWorker&) const = default;
};
// The JSON form lists the members in the order the services panel shows them.
VX_RECORD(LiveWorker, vx::field("worker", &LiveWorker::worker), vx::field("pid", &LiveWorker::pid),
          vx::field("gpu", &LiveWorker::gpu), vx::field("execution_id", &LiveWorker::execution_id),
          vx::field("started_ms", &LiveWorker::started_ms), vx::field("cmd", &LiveWorker::cmd))
VX_RECORD_EXTERN(LiveWorker)

class ServiceDir {
public:
    static constexpr std::string_view kStateName = "ServiceDir";  // its name in the command table

    ServiceDir() = default;
    ServiceDir(const ServiceDir&) = delete;
    ServiceDir& operator=(const ServiceDir&) = delete;

private:
    friend void service_dir_register(ServiceDir&, LiveWorker);
    friend void service_dir_remove(ServiceDir&, std::string_view, std::optional<uint32_t>);
    friend void service_dir_remove_worker(ServiceDir&, std::string_view);
    friend std::vector<LiveWorker> service_dir_entries(const ServiceDir&);
    friend std::vector<LiveWorker> service_dir_take_all(ServiceDir&);
    mutable std::mutex mu_;
    std::map<std::string, LiveWorker, std::less<>> entries_;
};

// The registry of the process, shared with the managed state.
const std::shared_ptr<ServiceDir>& process_service_dir();

// Inserts under entry.worker, replacing an older entry of that label.
void service_dir_register(ServiceDir& dir, LiveWorker entry);
// Removes the entry of `worker` only when its pid equals `pid` exactly (both
// absent counts as equal): a newer process under the same label survives.
void service_dir_remove(ServiceDir& dir, std::string_view worker, std::optional<uint32_t> pid);
// Removes the entry of `worker` whatever its pid.
void service_dir_remove_worker(ServiceDir& dir, std::string_view worker);
// Copies of all entries, in label order.
std::vector<LiveWorker> service_dir_entries(const ServiceDir& dir);
// Takes every entry out in one locked step, leaving the registry empty.
std::vector<LiveWorker> service_dir_take_all(ServiceDir& dir);

// Milliseconds since the Unix epoch, for started_ms.
uint64_t unix_now_ms();

}  // namespace vx::app
