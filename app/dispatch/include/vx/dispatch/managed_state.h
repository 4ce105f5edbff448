// The process's managed state objects and the registry that holds them by
// type. The dispatcher injects them into commands; each object carries its
// own locks. The feature types below are the slots their features fill in:
// a feature that grows its state moves the type into its own header and
// includes it here, so the registry and the command table keep one name.
#pragma once

#include "vx/flow/queue/run_queue.h"
#include "vx/flow/run/flow_state.h"
#include "vx/flow/workers/service_dir.h"
#include "vx/kernel/kernel.h"

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace vx::app {

// Per-feature task tables (task id -> task record), filled by their features.
struct LipSyncState {};
struct Ltx2State {};
struct ImageTaskState {};
struct Cosyvoice3State {};
struct IndexttsState {};
struct IndexttsTrainState {};
struct MuseTalkState {};
struct LivePortraitState {};
struct TrainState {};
struct VoiceTrainState {};
// Flow runs, timeline exports, worker services, the run queue, downloads, installs.
// FlowState: commands/flow/run/flow_state.h
struct SynthesisState {};
// ServiceDir: commands/flow/services/service_dir.h
// RunQueue: commands/flow/queue/run_queue.h
struct ModelDownloads {};
struct PluginInstalls {};

// One object per type, registered once; lookups never allocate.
class StateRegistry {
public:
    template <class T>
    void put(std::shared_ptr<T> object) {
        objects_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(object));
    }
    template <class T>
    T* get() const {
        auto it = objects_.find(std::type_index(typeid(T)));
        return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    size_t size() const { return objects_.size(); }

private:
    std::map<std::type_index, std::shared_ptr<void>> objects_;
};

// The 17 objects in start-up order: Kernel (a handle to `kernel`), LipSyncState,
// Ltx2State, ImageTaskState, Cosyvoice3State, IndexttsState, IndexttsTrainState,
// MuseTalkState, LivePortraitState, TrainState, VoiceTrainState, FlowState,
// SynthesisState, ServiceDir, RunQueue, ModelDownloads, PluginInstalls.
std::shared_ptr<StateRegistry> make_managed_state(const kernel::Kernel& kernel);

}  // namespace vx::app
