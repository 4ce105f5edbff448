// The texts of the character sheet nodes, in the order a run meets them.
#pragma once

#include <string_view>

namespace vx::app::flow::sheet::msg {

inline constexpr std::string_view kColorFormat = "底色只支持 #RRGGBB：{}";  // text
inline constexpr std::string_view kColorInvalid = "底色不合法：{}";          // text
inline constexpr std::string_view kReadFailed = "{} 图片读取失败（{}）：{}";  // slot or "设定板", path, error
inline constexpr std::string_view kBoardLabel = "设定板";
inline constexpr std::string_view kNoBody = "拼设定板至少要接一张全身图（正面全身）";
inline constexpr std::string_view kSheetSaveFailed = "设定板保存失败 {}：{}";  // path, error
inline constexpr std::string_view kSheetLog = "[flow] 拼设定板 {}x{}（上排 {} 格 / 下排 {} 格）→ {}";
inline constexpr std::string_view kNoBoard = "取格需要接一张设定板";
inline constexpr std::string_view kNoSuchCell = "设定板只有 {} 格（第 {} 排），取不到第 {} 格";  // columns, row, cell
inline constexpr std::string_view kBoardTooSmall = "设定板尺寸太小，算不出格子";
inline constexpr std::string_view kCellEmpty = "第 {} 格几乎是空的（裁完成 {}x{}）：检查设定板上这一格有没有图";
inline constexpr std::string_view kCellSaveFailed = "取格保存失败 {}：{}";  // path, error
inline constexpr std::string_view kCellLog = "[flow] 设定板取第 {} 格 → {}x{} → {}";

}  // namespace vx::app::flow::sheet::msg
