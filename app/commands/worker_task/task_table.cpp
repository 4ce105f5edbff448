// Task ids of the worker commands.
#include "vx/worker_task/task_table.h"

#include "vx/uuid.h"

namespace vx::app::worker_task {

std::string new_task_id() { return vx::uuid_v4(); }

}  // namespace vx::app::worker_task
