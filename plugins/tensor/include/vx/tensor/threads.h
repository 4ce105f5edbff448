// How many threads an engine call computes on when its caller names no
// count: VEXLUME_THREADS when it is a positive whole number, else the CPUs
// this process may use (vx::usable_cpus: the affinity mask, capped by the
// cgroup's CPU quota). Every spinning ggml thread beyond those CPUs fights
// the others for a core, so the machine's CPU count is never the default.
#pragma once

namespace vx::tensor {

// At least 1, at most ggml's thread limit; read afresh at every call.
int engine_threads();

}  // namespace vx::tensor
