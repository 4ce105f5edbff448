// The process's managed state objects: the registry and the state types live
// with the row machinery (vx/command/state.h); the dispatcher builds the set.
#pragma once

#include "vx/command/state.h"
#include "vx/flow/downloads/downloads.h"
#include "vx/flow/install/install.h"
#include "vx/timeline/export_state.h"

#include <memory>

namespace vx::app {

// The 17 objects in start-up order: Kernel (a handle to `kernel`), LipSyncState,
// Ltx2State, ImageTaskState, Cosyvoice3State, IndexttsState, IndexttsTrainState,
// MuseTalkState, LivePortraitState, TrainState, VoiceTrainState, FlowState,
// SynthesisState, ServiceDir, RunQueue, ModelDownloads, PluginInstalls.
std::shared_ptr<StateRegistry> make_managed_state(const kernel::Kernel& kernel);

}  // namespace vx::app
