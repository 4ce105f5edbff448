// acquire_single_instance: the platform lock's three answers folded into
// go on / give way. A lock that cannot be set up is logged at debug only.
#include "vx/shell/single_instance.h"

#include "vx/instance_lock.h"
#include "vx/log.h"

#include <string>

namespace vx::app {

bool acquire_single_instance() {
    std::string why;
    switch (vx::acquire_instance_lock(&why)) {
        case vx::InstanceLock::Acquired: return true;
        case vx::InstanceLock::HeldElsewhere: return false;
        case vx::InstanceLock::Unavailable:
            VX_DEBUG("vexlume", "single-instance lock unavailable, running unguarded: {}", why);
            return true;
    }
    return true;
}

}  // namespace vx::app
