// The updater's reasons, in the order a check and an install meet them; the
// commands put their own prefix ("检查更新失败：", "下载/安装失败：") before them.
#pragma once

#include <string_view>

namespace vx::updater::msg {

// Keys and signatures.
inline constexpr std::string_view kBadBase64 = "{}不是有效的 base64";
inline constexpr std::string_view kBadKeyFile = "公钥文件格式不对";
inline constexpr std::string_view kBadSignatureFile = "签名文件格式不对";
inline constexpr std::string_view kUnknownAlgorithm = "签名算法不受支持：{}";
inline constexpr std::string_view kKeyIdMismatch = "签名不是用内置公钥签的（密钥 ID 不符）";
inline constexpr std::string_view kSignatureInvalid = "安装包的签名验证失败";
inline constexpr std::string_view kGlobalInvalid = "签名的可信注释验证失败";

// Configuration and the check.
inline constexpr std::string_view kNoEndpoint = "没有配置更新地址";
inline constexpr std::string_view kNoKey = "没有配置更新公钥";
inline constexpr std::string_view kInsecureUrl = "不安全的地址（只允许 https，或本机的 http）：{}";
inline constexpr std::string_view kRequestFailed = "请求 {} 失败：{}";
inline constexpr std::string_view kHttpStatus = "{} 回复 HTTP {}";
inline constexpr std::string_view kTooManyRedirects = "重定向次数过多：{}";
inline constexpr std::string_view kManifestTooLarge = "更新清单过大";
inline constexpr std::string_view kManifestUnreadable = "更新清单无法解析：{}";
inline constexpr std::string_view kManifestField = "更新清单缺少或写错了字段 {}";
inline constexpr std::string_view kNoPlatform = "更新清单里没有 {} 平台的安装包";
inline constexpr std::string_view kBadVersion = "版本号不合法：{}";
inline constexpr std::string_view kBadDate = "发布时间不是 RFC 3339 格式：{}";

// The install.
inline constexpr std::string_view kInstallBusy = "另一个程序正在更新或整理安装目录 {}，请等它结束后再试";
inline constexpr std::string_view kLockFailed = "锁定安装目录 {} 失败：{}";
inline constexpr std::string_view kCreateFolderFailed = "创建目录 {} 失败：{}";
inline constexpr std::string_view kWriteFailed = "写入安装包失败：{}";
inline constexpr std::string_view kIncomplete = "安装包下载不完整（{}/{} 字节）";
inline constexpr std::string_view kNoSignedVersion = "签名的可信注释里没有版本号";
inline constexpr std::string_view kSignedVersionDiffers = "签名的版本 {} 与提供的版本 {} 不一致";
inline constexpr std::string_view kNotNewer = "版本 {} 不比当前的 {} 新";
inline constexpr std::string_view kExtractFailed = "解包失败：{}";
inline constexpr std::string_view kNotPlainEntry = "安装包里的 {} 是链接或设备，不是普通文件";
inline constexpr std::string_view kNoExecutable = "安装包里没有可执行文件 {}";
inline constexpr std::string_view kNotRunnable = "安装包里的 {} 不是这台机器能运行的程序";
inline constexpr std::string_view kCarryFailed = "保留安装目录里的用户文件失败：{}";
inline constexpr std::string_view kSwapFailed = "替换安装目录失败：{}";

// Log lines of the install and of the clean-up.
inline constexpr std::string_view kLeftOutOfLink = "[updater] 安装包里的 {} 没有放进用户链接的目录：{}";  // entry, why
inline constexpr std::string_view kLeftOut = "[updater] 安装包里的 {} 没有放进安装目录：{}";  // entry, why
inline constexpr std::string_view kNameTaken = "已有同名的文件";
inline constexpr std::string_view kFolderNameTaken = "已有同名的目录";
inline constexpr std::string_view kLinkNotFolder = "链接没有指向目录";
inline constexpr std::string_view kLeftoversKept = "[updater] 这次没有清理 {} 旁的更新目录：{}";  // folder, why
inline constexpr std::string_view kUpdateRunning = "另一个程序正在更新它";
inline constexpr std::string_view kJournalUnread = "[updater] 保留 {}：{}";  // folder, the journal's failure
inline constexpr std::string_view kStagingKept = "[updater] 保留 {}：其中用户的 {} 在安装目录里的位置已被占用";  // folder, entries

// What a start tells the user (on the terminal and on the page) while files
// of theirs are still away in a stopped install's staging folder.
inline constexpr std::string_view kUserFilesAway =
    "上次更新没有完成，用户的文件还在 {0} 里，这次没能放回 {1}：更新锁 {2} 用不了（{3}）。"
    "删除或改名 {2} 后重新启动，程序会把文件放回；也可以自己把 {0} 里 new 下的文件移回 {1}。";  // folders, install, lock, why
inline constexpr std::string_view kUserFilesKept =
    "上次更新没有完成，用户的文件还有一些在 {0} 里，没能放回 {1}（原因写在日志里）。"
    "可以自己把 {0} 里 new 下的文件移回 {1}。";  // folders, install

}  // namespace vx::updater::msg
