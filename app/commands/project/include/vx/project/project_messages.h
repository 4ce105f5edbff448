// The texts of the studio projects and their assets. The front end shows the
// failures unchanged; tests pin them through these names.
#pragma once

#include <string_view>

namespace vx::app::project::msg {

inline constexpr std::string_view kLogTarget = "vexlume::project";

inline constexpr std::string_view kNoProject = "项目不存在";
inline constexpr std::string_view kNoAsset = "资产不存在";
inline constexpr std::string_view kNotAFolder = "所选路径不是文件夹";
inline constexpr std::string_view kMissingFile = "[project] 素材文件不存在，跳过归档: {}";  // log line, the path as given
// Log line of the media scan: a name no command could be given back.
inline constexpr std::string_view kNameNotUtf8 = "[project] 文件名不是 UTF-8，扫描时跳过: {}";

}  // namespace vx::app::project::msg
