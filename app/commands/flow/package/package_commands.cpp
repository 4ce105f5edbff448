// The rows of flow package export and import (not built yet).
#include "vx/command/rows.h"

#include "vx/records/flow_doc_records.h"

namespace vx::command {

Rows flow_package_commands() {
    using namespace vx::records;
    using Str = std::string;
    Rows t;
    t.push_back(command("flow_export_package", A, todo, kernel_arg(), req<Str>("path"),
                        req<Str>("name"), opt<Str>("desc"), req<FlowDoc>("doc")));
    t.push_back(command("flow_import_package", A, todo, kernel_arg(), req<Str>("path")));
    return t;
}

}  // namespace vx::command
