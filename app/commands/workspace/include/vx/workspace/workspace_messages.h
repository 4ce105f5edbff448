// The texts of the workspace folder and its asset library, in the order a
// reader meets them. The front end and the agents' tools show them unchanged;
// tests pin them through these names.
#pragma once

#include <string_view>

namespace vx::app::workspace::msg {

// Choosing the folder
inline constexpr std::string_view kNotAbsolute = "工作路径必须是绝对路径";
inline constexpr std::string_view kCreateFailed = "创建工作路径失败: {}";  // the system's text
inline constexpr std::string_view kForbiddenFolder = "工作路径不能是根目录、主目录或系统目录";
inline constexpr std::string_view kSaveFailed = "保存工作路径失败: {}";    // the database's text
inline constexpr std::string_view kPathStored = "workspace.path = {}";    // log line
inline constexpr std::string_view kNameNotUtf8 = "[workspace] 文件名不是 UTF-8，列表时跳过: {}";  // log line

// Listing and deleting
inline constexpr std::string_view kBadSubPath = "非法子目录路径";
inline constexpr std::string_view kListFailed = "读取目录失败: {}";
inline constexpr std::string_view kOutside = "只能删除工作路径内的文件";
inline constexpr std::string_view kBadPath = "非法路径";
inline constexpr std::string_view kStatFailed = "读取失败: {}";
inline constexpr std::string_view kRemoveDirFailed = "删除目录失败: {}";
inline constexpr std::string_view kRemoveFileFailed = "删除文件失败: {}";

// Scanning and importing
inline constexpr std::string_view kScanFailed = "遍历工作路径失败: {}";
inline constexpr std::string_view kCopyFailed = "复制 {} 失败: {}";  // file name, the system's text

}  // namespace vx::app::workspace::msg
