// The user-facing texts of plugin installs, in the order an install meets
// them. Templates take their values through fmt.
#pragma once

#include <string_view>

namespace vx::app::install::msg {

// The request.
inline constexpr std::string_view kNotInRegistry =
    "注册表里没有插件「{}」—— 没有可自动获取的来源，请手工放进 plugins/{}";
inline constexpr std::string_view kBadName = "插件名不合法：{}";
inline constexpr std::string_view kNoDigest = "插件「{}」的下载来源没有 sha256，拒绝安装未校验的代码";
// Used twice: when the request finds the folder, and when the final rename finds that one has
// appeared since.
inline constexpr std::string_view kExists = "plugins/{} 已存在；要重装请先删掉它再点安装";
inline constexpr std::string_view kRunning = "插件「{}」正在安装中";

// The task: folders and the download.
inline constexpr std::string_view kCreatePluginsFailed = "创建 plugins/ 失败：{}";
inline constexpr std::string_view kCancelled = "安装已取消";
inline constexpr std::string_view kWriteFailed = "写入 {} 失败：{}";
// This text, kCancelled and kStalled go to the download as they are and are filled in there, so a
// change to their placeholders has to suit that code as well.
inline constexpr std::string_view kIncomplete = "「{}」下载不完整（{}/{} 字节），已保留断点，可重试";
inline constexpr std::string_view kStalled = "「{}」下载中断（连接 {} 秒没有收到数据），已保留断点，可重试";
inline constexpr std::string_view kRenameFailed = "重命名到 {} 失败：{}";
// The expected digest comes first, then the computed one.
inline constexpr std::string_view kDigestMismatch = "插件包校验失败：期望 sha256 {}，实际 {}";

// Unpacking and copying.
inline constexpr std::string_view kOpenArchiveFailed = "打开归档包失败：{}";
inline constexpr std::string_view kNotZip = "读取归档包失败（不是有效 zip）：{}";
inline constexpr std::string_view kCreateDirFailed = "创建目录失败：{}";
// Has one placeholder only; the entry's name and the detail are joined as "name: detail"
// beforehand.
inline constexpr std::string_view kReadEntryFailed = "读取归档条目失败：{}";
inline constexpr std::string_view kBadEntryPath = "归档包里有非法路径：{}";
inline constexpr std::string_view kUnpackFailed = "解压 {} 失败：{}";
inline constexpr std::string_view kLocalNotDir = "本地来源不是一个目录：{}";
inline constexpr std::string_view kListFailed = "读取 {} 失败：{}";
inline constexpr std::string_view kCopyFailed = "复制 {} 失败：{}";
// Not shown alone: it fills the reason slot of kCopyFailed, after the path of the folder that
// closes the loop.
inline constexpr std::string_view kFolderLoop = "目录链接形成了循环";

// The manifest check.
inline constexpr std::string_view kNoManifest = "装好了但没找到 plugin.json（包结构不对），已回滚";
// "Rolled back" holds because the check runs in the staging folder, before anything is moved to
// plugins/.
inline constexpr std::string_view kReadManifestFailed = "读 plugin.json 失败（已回滚）：{}";
inline constexpr std::string_view kManifestParseFailed = "plugin.json 解析失败（已回滚）：{}";
inline constexpr std::string_view kManifestRefused = "插件不可用（已回滚）：{}";

}  // namespace vx::app::install::msg
