// The single-instance guard of start-up, over the platform's instance lock.
#pragma once

namespace vx::app {

// True when this process may go on: it holds the lock (at once on every later
// call), or no lock could be set up and the program runs unguarded. False
// when another instance holds it; the caller logs kAlreadyRunning and exits 0.
bool acquire_single_instance();

}  // namespace vx::app
