// Nodes planted where a program reads or writes files, made in the test's own
// folder (never under /dev): a FIFO, a character node with the numbers of
// /dev/zero, a bound socket. Making a device node needs CAP_MKNOD; where it
// cannot be made the helper says so and the case is skipped with the reason.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vx::testing {

enum class Node { fifo, zero_device, socket };

// The node's name in a test's trace ("FIFO", "device", "socket").
std::string_view node_name(Node kind);

// Makes the node at `at` (its folder created when missing). The empty text
// when it was made, else why it could not be (a device without CAP_MKNOD).
std::string plant(Node kind, const std::filesystem::path& at);

}  // namespace vx::testing
