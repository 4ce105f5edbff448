// Every text the kernel writes, logs or fails with, in the order a reader meets
// them: start-up, configuration, database, rows, registry, settings, data home.
// Tests that pin a text refer to these constants.
#pragma once

#include <string_view>

namespace vx::kernel::msg {

// log targets
inline constexpr std::string_view kTarget = "vexlume_kernel";
inline constexpr std::string_view kTargetDb = "vexlume_kernel::db";
inline constexpr std::string_view kTargetConfig = "vexlume_kernel::config";
inline constexpr std::string_view kTargetSettings = "vexlume::commands::settings";

// kernel errors
inline constexpr std::string_view kErrPlugin = "Plugin '{}': {}";
inline constexpr std::string_view kErrConfig = "Configuration: {}";
inline constexpr std::string_view kErrDatabase = "Database: {}";
inline constexpr std::string_view kErrEvent = "Event bus: {}";
inline constexpr std::string_view kErrInvalidParameter = "Invalid parameter: {}";
inline constexpr std::string_view kErrModelNotFound = "Model not found: {}";
inline constexpr std::string_view kErrInferenceFailed = "Model inference failed: {}";
inline constexpr std::string_view kErrIo = "IO error: {}";
inline constexpr std::string_view kErrInternal = "Internal: {}";

// initialisation
inline constexpr std::string_view kFailedToLoadConfig = "Failed to load config: {}";
inline constexpr std::string_view kKernelInitialized = "Kernel initialized";
inline constexpr std::string_view kConfigLoaded = "Config loaded from: {}";

// database
inline constexpr std::string_view kDatabaseOpened = "Database opened: {}";
inline constexpr std::string_view kWrongParamCount =
    "Wrong number of parameters passed to query. Got {}, needed {}";
inline constexpr std::string_view kExecuteReturnedRows =
    "Execute returned results - did you mean to call query?";
inline constexpr std::string_view kInvalidColumnType = "Invalid column type {} at index: {}, name: {}";
inline constexpr std::string_view kConversionError = "Conversion error from type {} at index: {}, {}";
inline constexpr std::string_view kInvalidPath = "path is not valid UTF-8 or holds a NUL character";
// The database, its journal or its WAL file is a FIFO or a device (path).
inline constexpr std::string_view kDatabaseFileNotRegular = "{}：不是普通文件（可能是管道或设备），数据库不予打开；删除它后再启动";

// registry
inline constexpr std::string_view kAlreadyRegistered = "Already registered";
inline constexpr std::string_view kNotRegistered = "not registered";
inline constexpr std::string_view kPluginRegistered = "Plugin registered (lazy): {}";
inline constexpr std::string_view kPluginLoaded = "Plugin loaded on demand: {}";
inline constexpr std::string_view kPluginUnloaded = "Plugin unloaded: {}";

// settings commands
inline constexpr std::string_view kDatabaseNotAvailable = "Database not available";
inline constexpr std::string_view kFailedToReadSetting = "Failed to read setting: {}";
inline constexpr std::string_view kFailedToSaveSetting = "Failed to save setting: {}";
inline constexpr std::string_view kSettingsUpdated = "Settings updated";

// data-home commands
inline constexpr std::string_view kNeedFullPath = "请填写完整路径（例如 /mnt/data/Brindlewick）";
inline constexpr std::string_view kCannotCreateDir = "无法创建目录：{}";
inline constexpr std::string_view kDirNotWritable = "该目录不可写：{}";

}  // namespace vx::kernel::msg
