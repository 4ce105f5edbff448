// The single-instance lock: an exclusive flock on a 0600 lock file in
// $XDG_RUNTIME_DIR/vexlume/ (or a 0700 per-user folder in the temporary folder
// when XDG_RUNTIME_DIR is unset). Once taken, the descriptor (close-on-exec)
// stays open for the life of the process; the kernel drops the lock when the
// process ends, also after a crash. What a refused start does is the caller's.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx {

inline constexpr std::string_view kInstanceLockFile = "Vexlume.Studio.SingleInstance.lock";

// The folder of the lock file, created 0700 when missing: XDG_RUNTIME_DIR/vexlume
// when XDG_RUNTIME_DIR holds an absolute path and that works, else
// <temp>/vexlume-<uid>.
// Refused when it is a symbolic link, not a folder or not ours; a folder of
// ours that is open to group or others is closed (chmod 0700).
std::expected<std::filesystem::path, std::string> instance_lock_dir();

enum class InstanceLock {
    Acquired,       // this process holds the lock (also on every later call)
    HeldElsewhere,  // another process holds it
    Unavailable,    // no lock could be set up (folder or file refused): run unguarded
};

// Takes the process-wide lock once; later calls answer Acquired at once.
// Safe from any thread. `why`, when given, receives the reason of Unavailable.
InstanceLock acquire_instance_lock(std::string* why = nullptr);

}  // namespace vx
