// The registry of the process's managed state objects (one per type) and
// their names. Each state type names itself by `kStateName`; the kernel,
// which lives below, is named here. Every state type lives in its feature's
// library.
#pragma once

#include "vx/kernel/kernel.h"

#include <map>
#include <memory>
#include <string_view>
#include <typeindex>
#include <utility>

namespace vx::app {

// (TrainState and VoiceTrainState live with the training jobs,
// IndexttsTrainState with the IndexTTS fine-tuning, FlowState, ServiceDir
// and RunQueue with the flow commands, SynthesisState with the timeline
// export, ModelDownloads with the model downloads, PluginInstalls with the
// plugin installs.)

// The name of a state type in the table ("state FlowState").
template <class S>
constexpr std::string_view state_name = S::kStateName;
template <>
inline constexpr std::string_view state_name<kernel::Kernel> = "Kernel";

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

}  // namespace vx::app
