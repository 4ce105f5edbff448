// The updater's say in closing the main window. intercept_close_for_update()
// answers true when the updater takes the close over (a downloaded update is
// being installed; the window must stay open), false when the window may
// close. The updater installs its decision with set_close_interceptor; until
// it does, every close goes ahead.
#pragma once

#include <functional>

namespace vx::app {

bool intercept_close_for_update();
void set_close_interceptor(std::function<bool()> interceptor);

}  // namespace vx::app
