// The texts of the feedback store: argument refusals, the replies' hints
// and the file failures.
#pragma once

#include <string_view>

namespace vx::mcp::feedback::msg {

inline constexpr std::string_view kMissingArgument = "缺少参数 {}";  // key
inline constexpr std::string_view kEmptyTitle = "title 不能为空";
inline constexpr std::string_view kEmptyBody = "正文不能为空";
inline constexpr std::string_view kBodyTooLong = "正文 {} 字节，超过上限 {} KB";  // bytes received, the limit in KiB
inline constexpr std::string_view kUnknownSeverity = "severity「{}」不认识，可用：low / normal / high / blocker";
inline constexpr std::string_view kUnknownStatus = "status「{}」不认识，可用：replied / closed";
inline constexpr std::string_view kBadId = "反馈号「{}」不合法（只允许字母、数字、- 与 _）";  // the trimmed id
inline constexpr std::string_view kDirFailed = "建反馈目录失败：{}";                        // the system's text
inline constexpr std::string_view kThreadUnreadable =
    "读不到反馈「{}」：{}（先用 vexlume_list_feedback 看现有反馈号）";  // id, the system's text
inline constexpr std::string_view kPostUnreadable = "读不到反馈「{}」：{}";  // id, the system's text
inline constexpr std::string_view kWriteFailed = "写反馈失败：{}";           // the system's text
inline constexpr std::string_view kNotUtf8 = "内容不是有效的 UTF-8";

inline constexpr std::string_view kSubmittedHint =
    "已记录。想知道回复：vexlume_get_feedback(id)，或 vexlume_list_feedback(status=replied)。";
inline constexpr std::string_view kAppendedHint = "已追加到原帖；维护者的回复用 vexlume_get_feedback 读。";
inline constexpr std::string_view kRepliedHint = "客户端下次 vexlume_get_feedback 就能读到这条。";
inline constexpr std::string_view kDefaultAuthor = "维护者";

}  // namespace vx::mcp::feedback::msg
