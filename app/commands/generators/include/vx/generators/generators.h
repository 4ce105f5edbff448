// Published generators: named snapshots of a flow document (the text the
// editor sends, stored and returned unread) in the kernel's `generators`
// table, newest change first. Names are trimmed of Unicode white space.
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/kernel/records.h"

#include <expected>
#include <string>
#include <vector>

namespace vx::app::generators {

template <class T>
using Result = std::expected<T, std::string>;

Result<kernel::GeneratorRecord> publish(const kernel::Kernel& kernel, const std::string& name, const std::string& doc);
Result<std::vector<kernel::GeneratorRecord>> list(const kernel::Kernel& kernel);
Result<void> rename(const kernel::Kernel& kernel, const std::string& id, const std::string& name);
Result<void> update(const kernel::Kernel& kernel, const std::string& id, const std::string& doc);
Result<void> remove(const kernel::Kernel& kernel, const std::string& id);

}  // namespace vx::app::generators
