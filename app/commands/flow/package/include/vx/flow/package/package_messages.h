// The texts of flow package export and import, in the order a caller meets
// them. Templates take their values through fmt ("{}").
#pragma once

#include <string_view>

namespace vx::app::flow_package::msg {

// Export.
inline constexpr std::string_view kEmptyName = "工作流名不能为空";
inline constexpr const char* kCreateDirFailed = "创建目录失败: {}";
inline constexpr const char* kWriteFailed = "写入失败: {}";

// Import: reading and accepting the package.
inline constexpr const char* kReadFailed = "读取包失败: {}";
inline constexpr std::string_view kNotUtf8 = "文件不是有效的 UTF-8 文本";
inline constexpr const char* kParseFailed = "包解析失败（不是有效的 .vxlflow）: {}";
// The reader's text in kParseFailed, led by what is wrong and what to do.
inline constexpr const char* kNotJson =
    "文件不是完整的 JSON 文本，可能被截断或改动过：请重新导出工作流包，或换一个用「导出工作流包」保存的 .vxlflow 文件（{}）";
inline constexpr const char* kMissingKey =
    "包里缺少「{}」这一项，它不是本程序导出的工作流包或已被改动：请选择用「导出工作流包」保存的 .vxlflow 文件（{}）";
inline constexpr const char* kBadKey =
    "包里有一项的类型或取值不对，可能被改动过：请重新导出工作流包，或换一个用「导出工作流包」保存的 .vxlflow 文件（{}）";
inline constexpr const char* kWrongFormat = "不是 Vexlume 工作流包（format = {}，应为 {}）";
inline constexpr const char* kTooNew = "包版本 {} 高于本程序支持的 {}，请先升级程序";

// Import: adding the package's models to the supplementary manifest.
inline constexpr const char* kTargetOutside = "包里的模型「{}」要写入 {}，这个位置不在模型目录 models/ 之内，已拒绝导入";
inline constexpr const char* kTargetIsModelsFolder = "包里的模型「{}」要写入「{}」，这是模型目录 models/ 本身而不是其中的文件，已拒绝导入";
inline constexpr const char* kForeignFile = "包里的模型「{}」要写入 {}，这个文件属于已有的模型「{}」，已拒绝导入";
inline constexpr const char* kWriteModelsFailed = "写入补充清单失败: {}";
inline constexpr const char* kMovedBrokenManifest = "[flow] 补充清单 {} 读不出来，已改名为 {}";

}  // namespace vx::app::flow_package::msg
