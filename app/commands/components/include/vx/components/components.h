// Saved components: named fragments of HTML with an optional description in
// the kernel's `components` table, newest first by creation. The HTML is
// stored as received and never interpreted here.
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/kernel/records.h"
#include "vx/requests/studio.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::components {

template <class T>
using Result = std::expected<T, std::string>;

// Without an id a new component; with one, that component replaced whole (an
// id that names no row fails). The reply carries this save's time twice.
Result<kernel::ComponentRecord> save(const kernel::Kernel& kernel, const SaveComponentRequest& request,
                                      const std::optional<std::string>& id);
Result<std::vector<kernel::ComponentRecord>> list(const kernel::Kernel& kernel);
Result<void> remove(const kernel::Kernel& kernel, const std::string& id);

}  // namespace vx::app::components
