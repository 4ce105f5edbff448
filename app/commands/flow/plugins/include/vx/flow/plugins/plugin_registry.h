// The plugins the program can install by itself: a fixed registry text
// compiled into the program, parsed on every use. Nothing writes it.
#pragma once

#include "vx/records/plugin_records.h"

#include <string_view>
#include <vector>

namespace vx::app::flow {

// The registry text as compiled in.
std::string_view builtin_plugin_registry_text();

// Its entries in text order. A text that does not decode is a defect of the
// build and stops the program with the reason.
std::vector<records::RegistryPlugin> load_plugin_registry();

}  // namespace vx::app::flow
