// The texts of the studio's project files, in the order a reader meets them.
// The front end shows them unchanged as the failure of a save or a load;
// tests pin them through these names.
#pragma once

#include <string_view>

namespace vx::app::studio::msg {

// Saving
inline constexpr std::string_view kDocNotObject = "工程内容必须是 JSON 对象";
inline constexpr std::string_view kPathEmpty = "工程路径为空";
inline constexpr std::string_view kDocTooLarge = "工程超过 {} MB，拒绝写入";  // the limit in MiB
inline constexpr std::string_view kCreateDirFailed = "创建目录失败: {}";       // the system's text
inline constexpr std::string_view kWriteFailed = "写入工程失败: {}";
inline constexpr std::string_view kSaveFailed = "保存工程失败: {}";

// Loading
inline constexpr std::string_view kFileMissing = "工程文件不存在: {}";  // the system's text
inline constexpr std::string_view kFileTooLarge = "工程文件过大，可能不是 .vxlproj";
inline constexpr std::string_view kReadFailed = "读取工程失败: {}";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";  // in kReadFailed
inline constexpr std::string_view kBadJson = "工程文件格式错误: {}";  // the reader's text with line and column
inline constexpr std::string_view kNotObject = "工程文件格式错误：不是 JSON 对象";

}  // namespace vx::app::studio::msg
