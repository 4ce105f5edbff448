// The rows of flow package export and import.
#include "vx/command/rows.h"

#include "vx/flow/package/package.h"
#include "vx/records/flow_doc_records.h"

namespace vx::command {

// Binds the names flow_export_package and flow_import_package, with their argument keys, to the
// functions that do the work. Each handler's parameters after the Call match the argument specs
// below it in order and type, so both lists must change together; of the keys, only desc may be
// left out.
Rows flow_package_commands() {
    using namespace vx::records;
    using vx::app::flow_package::export_flow_package;
    using vx::app::flow_package::import_flow_package;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "flow_export_package", A,
        [](const Call&, kernel::Kernel* k, Str& path, Str& name, std::optional<Str>& desc, FlowDoc& doc) {
            return to_reply(export_flow_package(*k, path, name, desc, doc));
        },
        kernel_arg(), req<Str>("path"), req<Str>("name"), opt<Str>("desc"), req<FlowDoc>("doc")));
    t.push_back(command(
        "flow_import_package", A,
        [](const Call&, kernel::Kernel* k, Str& path) { return to_reply(import_flow_package(*k, path)); },
        kernel_arg(), req<Str>("path")));
    return t;
}

}  // namespace vx::command
