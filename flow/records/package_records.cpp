// The compiled readers and writers of the flow-package, plugin-status and GPU
// records of plugin_records.h, apart from the plugin manifest and registry
// ones so that neither file is slow to compile.
#include "vx/records/plugin_records.h"

namespace vx::records {

VX_RECORD_INSTANTIATE(PackagePlugin)
VX_RECORD_INSTANTIATE(PackageRequires)
VX_RECORD_INSTANTIATE(FlowPackage)
VX_RECORD_INSTANTIATE(PluginStatusRow)
VX_RECORD_INSTANTIATE(PluginInstallProgress)
VX_RECORD_INSTANTIATE(PackageExportResult)
VX_RECORD_INSTANTIATE(PackageImportResult)
VX_RECORD_INSTANTIATE(GpuInfo)

}  // namespace vx::records
