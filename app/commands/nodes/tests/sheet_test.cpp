// The character sheet nodes on test-made PNGs: boards from one or two views,
// the background colour, clamps, the close-up cut from a view's head, cells
// cut back out, trimming, fitting with and without resampling, and pictures
// too large to decode. Results are checked by decoding the written PNG.
#include "image_node_fixture.h"
#include "vx/flow/nodes/sheet.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>

namespace fs = std::filesystem;
using namespace vx::app::flow;
using vx::app::flow::pixels::Image;

namespace {

using Colour = std::array<uint8_t, 4>;
constexpr Colour kBlack = {0, 0, 0, 255}, kWhite = {255, 255, 255, 255}, kRed = {255, 0, 0, 255},
                 kGreen = {0, 255, 0, 255}, kBlue = {0, 0, 255, 255};

Image plain(int w, int h, Colour c) {
    const uint8_t v[4] = {c[0], c[1], c[2], c[3]};
    return Image::filled(w, h, v);
}
void fill(Image& img, int x0, int y0, int x1, int y1, Colour c) {  // inclusive corners
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) std::copy(c.begin(), c.end(), img.at(x, y));
}
Colour pixel(const Image& img, int x, int y) {
    const uint8_t* p = img.at(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// A 1000 × 1000 blue view whose head square (260 × 260 at 370, 20) is red.
Image view_with_red_head() {
    Image v = plain(1000, 1000, kBlue);
    fill(v, 370, 20, 629, 279, kRed);
    return v;
}

class Sheet : public vx::app::flow::testing::ImageNodeTest {
protected:
    Sheet() : ImageNodeTest("image") {}
    Image written(const vx::exec::NodeOutcome& r) { return decoded(r, "image"); }
};

TEST_F(Sheet, OneViewFillsTheRowAndGivesTheCloseUp) {
    Image board = written(node("image.sheet", {{"b1", "  " + png("b1", view_with_red_head()) + " "}}));
    ASSERT_EQ(board.width, 1536);
    ASSERT_EQ(board.height, 896);
    // Top: one cell as wide as the board; the square view fits as 440 × 440.
    EXPECT_EQ(pixel(board, 547, 300), kBlack);
    EXPECT_EQ(pixel(board, 548 + 20, 300), kBlue);
    EXPECT_EQ(pixel(board, 548 + 439 - 20, 300), kBlue);
    EXPECT_EQ(pixel(board, 988, 300), kBlack);
    // Bottom: f1 is exactly the red head square, scaled to 440 × 440.
    for (auto [x, y] : {std::pair{548, 456}, {987, 456}, {548, 895}, {987, 895}, {768, 676}})
        EXPECT_EQ(pixel(board, x, y), kRed) << x << "," << y;
    EXPECT_EQ(pixel(board, 547, 676), kBlack);
    EXPECT_EQ(pixel(board, 768, 445), kBlack) << "the gap stays background";
}

TEST_F(Sheet, TwoViewsTakeTwoCellsAndOnlyF2IsCut) {
    Image board = written(node("image.sheet", {{"b2", png("b2", plain(400, 800, kGreen))},
                                               {"b4", png("b4", plain(400, 800, kRed))},
                                               {"background", "#ffffff"}}));
    ASSERT_EQ(board.width, 1536);
    // Cells 760 wide at x 0 and 776; each view fits as 220 × 440.
    EXPECT_EQ(pixel(board, 270 + 110, 220), kGreen);
    EXPECT_EQ(pixel(board, 269, 220), kWhite);
    EXPECT_EQ(pixel(board, 776 + 270 + 110, 220), kRed);
    // One bottom cell, the whole width: f2 cut from b2 (a 208 × 208 square, fitted to 440).
    EXPECT_EQ(pixel(board, 768, 676), kGreen);
    EXPECT_EQ(pixel(board, 548, 676), kGreen);
    EXPECT_EQ(pixel(board, 547, 676), kWhite);
}

TEST_F(Sheet, BackgroundTextsAndClamps) {
    const std::string view = png("v", plain(64, 64, kRed));
    struct Case {
        vx::Json background;  // null: not given
        std::string want;     // the corner colour as "r,g,b", or the failure
    } cases[] = {
        {"  ##00ff00 ", "0,255,0"},
        {"#0f0f0", "底色只支持 #RRGGBB：#0f0f0"},
        {"", "底色只支持 #RRGGBB："},
        {"#00gg00", "底色不合法：#00gg00"},
        {"#ééé", "底色只支持 #RRGGBB：#ééé"},
        {"#ab\u00e9cde", "底色不合法：#ab\u00e9cde"},
        {nullptr, "0,0,0"},
        {5, "0,0,0"},
    };
    for (const auto& c : cases) {
        vx::Json args = {{"b1", view}};
        if (!c.background.is_null()) args["background"] = c.background;
        auto r = node("image.sheet", args);
        if (!r) {
            EXPECT_EQ(r.error(), c.want) << c.background;
            continue;
        }
        Colour corner = pixel(written(r), 0, 0);
        EXPECT_EQ(fmt::format("{},{},{}", corner[0], corner[1], corner[2]), c.want) << c.background;
    }
    // 256 wide, 2000 high, gap 0: two 128-wide cells that the tall views fill.
    Image clamped = written(node("image.sheet", {{"b1", png("tall_red", plain(64, 500, kRed))},
                                                 {"b2", png("tall_green", plain(64, 500, kGreen))},
                                                 {"width", 100}, {"height", "2000"}, {"gap", -5}}));
    EXPECT_EQ(clamped.width, 256);
    EXPECT_EQ(clamped.height, 2000);
    EXPECT_EQ(pixel(clamped, 127, 500), kRed);
    EXPECT_EQ(pixel(clamped, 128, 500), kGreen);

    EXPECT_EQ(node("image.sheet", {{"f1", view}}).error(), "拼设定板至少要接一张全身图（正面全身）");
    EXPECT_EQ(node("image.sheet", {{"b1", "/no/such.png"}}).error().rfind("b1 图片读取失败（/no/such.png）：", 0), 0u);
}

// A board of the defaults with a different block in each of the six cells.
Image six_cell_board() {
    Image b = plain(1536, 896, kBlack);
    const int top_x[] = {0, 388, 776, 1164};
    for (int i = 0; i < 4; ++i) fill(b, top_x[i] + 100, 50, top_x[i] + 270, 400, Colour{uint8_t(40 * (i + 1)), 200, 0, 255});
    fill(b, 100, 500, 399, 799, Colour{0, 0, 200, 255});
    fill(b, 776 + 100, 500, 776 + 399, 799, Colour{0, 200, 200, 255});
    return b;
}

TEST_F(Sheet, CellsAreCutAlongTheBoardsGeometry) {
    const std::string board = png("board", six_cell_board());
    struct Case {
        vx::Json args;
        int w, h;
        Colour centre;
    } cases[] = {
        {{{"cell", 1}}, 187, 367, {40, 200, 0, 255}},  // columns 92-278, rows 42-408 of the cell
        {{{"cell", 0}}, 187, 367, {40, 200, 0, 255}},  // read as 1
        {{{"cell", 4}}, 187, 367, {160, 200, 0, 255}},
        {{{"cell", 9}}, 316, 316, {0, 200, 200, 255}},  // read as 6
        {{{"cell", "5"}, {"pad", 0}}, 300, 300, {0, 0, 200, 255}},
        // One bottom column: the whole row, both blocks and what lies between.
        {{{"cell", 5}, {"cols_bottom", 1}}, 1092, 316, {0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        vx::Json args = c.args;
        args["image"] = board;
        Image cut = written(node("image.cell", args));
        EXPECT_EQ(cut.width, c.w) << c.args;
        EXPECT_EQ(cut.height, c.h) << c.args;
        if (cut.width > 0) { EXPECT_EQ(pixel(cut, cut.width / 2, cut.height / 2), c.centre) << c.args; }
    }
    EXPECT_EQ(node("image.cell", {{"image", board}, {"cell", 6}, {"cols_bottom", 1}}).error(),
              "设定板只有 1 格（第 2 排），取不到第 6 格");
    EXPECT_EQ(node("image.cell", {{"image", " "}}).error(), "取格需要接一张设定板");
    EXPECT_EQ(node("image.cell", {{"image", png("tiny", plain(300, 16, kBlack))}, {"cell", 5}}).error(),
              "设定板尺寸太小，算不出格子");
    // Plain black: returned untrimmed and written unchanged.
    Image blank = written(node("image.cell", {{"image", png("blank", plain(1536, 896, kBlack))}, {"cell", 2}}));
    EXPECT_EQ(blank.width, 372);
    EXPECT_EQ(blank.height, 440);
    Image speck = plain(372, 440, kBlack);
    fill(speck, 10, 10, 29, 29, kWhite);
    EXPECT_EQ(node("image.cell", {{"image", png("speck", speck)}, {"pad", 0}, {"cols_top", 1}}).error(),
              "第 1 格几乎是空的（裁完成 20x20）：检查设定板上这一格有没有图");
}

TEST_F(Sheet, TrimAndFitHelpers) {
    Image cell = plain(372, 440, kBlack);
    fill(cell, 100, 50, 270, 400, kWhite);
    fill(cell, 20, 20, 30, 30, Colour{10, 10, 10, 255});  // within 16 of the corner: not content
    Image trimmed = sheet::trim_to_content(cell, 8);
    EXPECT_EQ(trimmed.width, 187);
    EXPECT_EQ(trimmed.height, 367);
    Image line = plain(50, 50, kBlack);
    fill(line, 5, 20, 40, 20, kWhite);  // one row of content: unchanged
    EXPECT_EQ(sheet::trim_to_content(line, 2).width, 50);

    // Exactly the fitted size: copied byte for byte, no resampling.
    Image noise = plain(100, 50, kBlack);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x) *noise.at(x, y) = static_cast<uint8_t>((x * 37 + y * 91) % 251);
    Image same = sheet::fit_into_cell(noise, 100, 80, sheet::Rgba{});
    EXPECT_EQ(same.height, 80);
    EXPECT_EQ(pixels::crop(same, 0, 15, 100, 50).data, noise.data);
    // Smaller: scaled up to fit, centred.
    Image up = sheet::fit_into_cell(plain(10, 10, kRed), 100, 50, sheet::Rgba{});
    EXPECT_EQ(pixel(up, 25, 0), kRed);
    EXPECT_EQ(pixel(up, 74, 49), kRed);
    EXPECT_EQ(pixel(up, 24, 25), kBlack);
    EXPECT_EQ(pixel(up, 75, 25), kBlack);
}

// A PNG header that declares 100000 × 100000 pixels: refused before any
// pixel memory is asked for.
TEST_F(Sheet, ImageBombsAreRefusedFromTheHeader) {
    std::string bomb = "\x89PNG\r\n\x1a\n";
    bomb += std::string("\0\0\0\x0dIHDR", 8);
    bomb += std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x06\x00\x00\x00", 13);
    bomb += std::string("\0\0\0\0", 4);
    const fs::path path = home.root() / "bomb.png";
    vx::testing::write_file(path, bomb);
    EXPECT_EQ(node("image.sheet", {{"b1", path.string()}}).error(),
              "b1 图片读取失败（" + path.string() + "）：图片过大（100000×100000）");
    EXPECT_EQ(node("image.cell", {{"image", path.string()}}).error(),
              "设定板 图片读取失败（" + path.string() + "）：图片过大（100000×100000）");
    // Just above the limit, and a size stb itself would decode.
    bomb.replace(16, 8, std::string("\x00\x00\x2e\xe0\x00\x00\x21\x34", 8));  // 12000 × 8500
    vx::testing::write_file(path, bomb);
    EXPECT_EQ(node("image.sheet", {{"b2", path.string()}}).error(),
              "b2 图片读取失败（" + path.string() + "）：图片过大（12000×8500）");
}

}  // namespace
