// One explicit call that registers every node family's operations with node
// dispatch. Static initialisers would be dropped by the linker, so the
// dispatcher's start-up and the tests call this instead.
#pragma once

namespace vx::app::flow {

// Idempotent: each call registers the same operations again.
void register_node_families();

}  // namespace vx::app::flow
