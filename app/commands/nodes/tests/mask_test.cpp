// The mask nodes on real ffmpeg with test-made PNGs: dilate and erode
// measured on a white rectangle (defaults and clamps of the radius), invert
// and composite, the failure texts with their exit codes, no ffmpeg at all,
// a cancel that leaves no ffmpeg behind, and bbox with its preview outline.
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "image_node_fixture.h"
#include "vx/flow/nodes/mask.h"
#include "vx/proc_list.h"
#include "vx/testing/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vx::app::flow;
using vx::app::flow::pixels::Image;

namespace {

Image grey(int w, int h, uint8_t v = 0) {
    Image img;
    img.width = w;
    img.height = h;
    img.channels = 1;
    img.data.assign(static_cast<std::size_t>(w) * h, v);
    return img;
}
void rect(Image& img, int x0, int y0, int x1, int y1, uint8_t v = 255) {  // inclusive corners
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) img.data[static_cast<std::size_t>(y) * img.width + x] = v;
}

struct Box {
    int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
    bool operator==(const Box&) const = default;
};
// The box of the pixels whose red channel is at least 128.
Box white_box(const Image& rgba) {
    Box b{rgba.width, rgba.height, -1, -1};
    for (int y = 0; y < rgba.height; ++y)
        for (int x = 0; x < rgba.width; ++x)
            if (rgba.at(x, y)[0] >= 128) b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
    return b;
}

// Command lines of our ffmpeg processes that mention `text`.
std::vector<pid_t> ffmpeg_mentioning(const std::string& text) {
    std::vector<pid_t> out;
    for (const auto& p : vx::list_user_processes()) {
        if (p.name != "ffmpeg") continue;
        std::ifstream f("/proc/" + std::to_string(p.pid) + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(f)), {});
        if (cmd.find(text) != std::string::npos) out.push_back(p.pid);
    }
    return out;
}

class Masks : public vx::app::flow::testing::ImageNodeTest {
protected:
    Masks() : ImageNodeTest("mask") {}
    Image decoded(const vx::exec::NodeOutcome& r, const char* port = "mask") { return ImageNodeTest::decoded(r, port); }
    // Files left in the artifacts folder.
    std::size_t artifacts() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(run->run_dir / "artifacts", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
};

TEST_F(Masks, DilateAndErodeMoveTheEdgeByTheRadius) {
    Image m = grey(200, 200);
    rect(m, 80, 80, 119, 119);
    const std::string path = png("rect", m);
    struct Case {
        std::string capability;
        vx::Json radius;  // null: not given
        int by;           // pixels gained on every side (negative: lost)
    } cases[] = {
        {"mask.dilate", nullptr, 4}, {"mask.erode", nullptr, -2}, {"mask.dilate", 0, 1},
        {"mask.dilate", 100, 64},    {"mask.erode", "8", -8},     {"mask.erode", 3.7, -3},
    };
    for (const auto& c : cases) {
        vx::Json args = {{"mask", "  " + path + "\t"}};  // blanks around the path are trimmed
        if (!c.radius.is_null()) args["radius"] = c.radius;
        Image out = decoded(node(c.capability, args));
        EXPECT_EQ(white_box(out), (Box{80 - c.by, 80 - c.by, 119 + c.by, 119 + c.by})) << c.capability << c.radius;
    }
    EXPECT_EQ(mask::morphology_filter(true, 3), "dilation,dilation,dilation");
    EXPECT_EQ(mask::morphology_filter(false, 1), "erosion");
}

TEST_F(Masks, InvertAndComposite) {
    Image m = grey(64, 64);
    rect(m, 0, 0, 31, 63);
    const std::string mask_path = png("half", m);
    auto inverted = node("mask.invert", {{"mask", mask_path}});
    EXPECT_EQ(fs::path((*inverted)["mask"].get<std::string>()).filename().string().substr(0, 9), "mask_inv_");
    EXPECT_EQ(white_box(decoded(inverted)), (Box{32, 0, 63, 63}));

    Image image = Image::filled(64, 64, {10, 20, 30, 255});
    auto merged = node("mask.composite", {{"image", png("image", image)}, {"mask", mask_path}});
    Image rgba = decoded(merged, "image");
    ASSERT_EQ(rgba.width, 64);
    EXPECT_EQ(rgba.at(5, 5)[3], 255);
    EXPECT_EQ(rgba.at(40, 5)[3], 0);
    EXPECT_EQ(rgba.at(5, 5)[2], 30);
}

TEST_F(Masks, FailuresCarryTheExitCode) {
    vx::testing::write_file(home.root() / "bad.png", "not a picture");
    const std::string bad = (home.root() / "bad.png").string();
    const std::string small = png("small", grey(32, 32, 255)), big = png("big", grey(64, 64, 255));
    fs::create_directories(home.root() / "folder.png");
    struct Case {
        std::string capability;
        vx::Json args;
        std::string want;
    } cases[] = {
        {"mask.invert", {{"mask", bad}}, "蒙版反转失败：ffmpeg 退出码 Some(1)"},
        {"mask.invert", {{"mask", bad + ".gone"}}, "蒙版反转失败：ffmpeg 退出码 Some(1)"},
        {"mask.dilate", {{"mask", bad}, {"radius", 6}}, "蒙版膨胀失败（radius=6）：退出码 Some(1)"},
        {"mask.erode", {{"mask", bad}}, "蒙版腐蚀失败（radius=2）：退出码 Some(1)"},
        {"mask.composite", {{"image", big}, {"mask", small}},
         "蒙版合成失败：退出码 Some(1)（检查 mask 尺寸是否与原图一致）"},
        {"mask.composite", {{"mask", small}}, "蒙版合成需要一张原图"},
        {"mask.composite", {{"image", big}, {"mask", " "}}, "蒙版合成需要一张蒙版"},
        {"mask.invert", vx::Json::object(), "蒙版反转需要一张蒙版"},
        {"mask.dilate", {{"mask", 5}}, "蒙版膨胀需要一张蒙版"},
        {"mask.erode", {{"mask", ""}}, "蒙版腐蚀需要一张蒙版"},
        // Outside input never changes what ffmpeg reads.
        {"mask.invert", {{"mask", (home.root() / "folder.png").string()}},
         "不是普通文件: " + (home.root() / "folder.png").string()},
    };
    for (const auto& c : cases) {
        auto r = node(c.capability, c.args);
        EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.capability << c.args;
    }
    EXPECT_EQ(artifacts(), 0u) << "failed runs leave no partial output";
    vx::records::NodeType blur;
    blur.capability = "mask.blur";
    EXPECT_EQ(mask::mask_op(*run, blur, {{"mask", big}}, {}).error(), "未知的蒙版算子：mask.blur");

    // A name ffmpeg would take for an option, or a protocol prefix, stays a file name.
    const fs::path cwd = fs::current_path();
    fs::current_path(home.root());
    fs::copy_file(big, home.root() / "-i.png");
    fs::copy_file(big, home.root() / "concat:x.png");
    auto dash = node("mask.invert", {{"mask", "-i.png"}});
    auto proto = node("mask.invert", {{"mask", "concat:x.png"}});
    fs::current_path(cwd);
    EXPECT_TRUE(dash) << dash.error();
    ASSERT_FALSE(proto);
    EXPECT_EQ(proto.error(), "只支持本地文件，不支持网址或协议: concat:x.png");
}

TEST_F(Masks, NoFfmpegToStart) {
    vx::app::ffmpeg::set_discovered_ffmpeg(home.root() / "no" / "ffmpeg");
    auto r = node("mask.invert", {{"mask", png("m", grey(8, 8))}});
    vx::app::ffmpeg::set_discovered_ffmpeg(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("启动 ffmpeg 失败："));
    EXPECT_GT(r.error().size(), std::string("启动 ffmpeg 失败：").size());
}

// A stop (cancel or time-out) ends ffmpeg's whole group at once and leaves
// no partial file.
TEST_F(Masks, StopLeavesNoFfmpegBehind) {
    Image m = grey(4096, 4096);
    rect(m, 1000, 1000, 3000, 3000);
    const std::string path = png("huge", m);
    std::optional<vx::exec::NodeOutcome> result;
    std::thread t([&] { result = node("mask.dilate", {{"mask", path}, {"radius", 64}}); });
    const std::string marker = (run->run_dir / "artifacts").string();
    const bool started = vx::testing::wait_until([&] { return !ffmpeg_mentioning(marker).empty(); });
    const auto pids = ffmpeg_mentioning(marker);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    t.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(started) << "ffmpeg ran too briefly to be stopped";
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "ffmpeg 已取消");
    EXPECT_LT(took, vx::testing::scaled(2s));
    for (pid_t p : pids) EXPECT_TRUE(vx::testing::ends_within(p)) << p;
    EXPECT_TRUE(ffmpeg_mentioning(marker).empty());
    EXPECT_EQ(artifacts(), 0u);
}

// A 100 × 50 mask whose pixels at 128 and above span columns 10-19 and rows
// 5-9, and one pixel just under the threshold that does not count: the box
// grows by the pad on each side, stops at the picture's edges, and its
// fractions are of the picture's size.
TEST_F(Masks, BboxMeasuresAndDrawsItsPreview) {
    Image m = grey(100, 50, 20);
    rect(m, 10, 5, 19, 9, 128);
    rect(m, 50, 30, 50, 30, 127);  // just under the threshold
    const std::string path = png("spot", m);
    auto pad4 = node("mask.bbox", {{"mask", path}});
    ASSERT_TRUE(pad4) << pad4.error();
    EXPECT_EQ((*pad4)["bbox"],
              R"({"x":6,"y":1,"w":18,"h":13,"xp":0.06,"yp":0.02,"wp":0.18,"hp":0.26,"iw":100,"ih":50,"threshold":128,"pad":4})");
    auto pad20 = node("mask.bbox", {{"mask", path}, {"pad", 20}});
    EXPECT_EQ((*pad20)["bbox"],
              R"({"x":0,"y":0,"w":40,"h":30,"xp":0.0,"yp":0.0,"wp":0.4,"hp":0.6,"iw":100,"ih":50,"threshold":128,"pad":20})");
    auto all = node("mask.bbox", {{"mask", path}, {"threshold", 0}, {"pad", 0}});
    EXPECT_THAT((*all)["bbox"].get<std::string>(), ::testing::StartsWith(R"({"x":0,"y":0,"w":100,"h":50,)"));
    EXPECT_EQ(node("mask.bbox", {{"mask", png("black", grey(30, 30))}, {"threshold", 1}}).error(),
              "bbox：全图没有像素超过阈值 1（这张蒙版可能是全透明或全黑）");
    EXPECT_EQ(node("mask.bbox", vx::Json::object()).error(), "bbox 需要一张蒙版");
    EXPECT_THAT(node("mask.bbox", {{"mask", path + ".gone"}}).error(),
                ::testing::StartsWith("bbox 蒙版读取失败 (" + path + ".gone)："));

    // Outline thickness by box size: none under 16, 2 at 40, 3 from 48 on.
    struct Case {
        int side_w, side_h, rings;
    } cases[] = {{40, 15, 0}, {40, 40, 2}, {64, 64, 3}};
    for (const auto& c : cases) {
        Image box = grey(100, 100);
        rect(box, 10, 10, 10 + c.side_w - 1, 10 + c.side_h - 1);
        Image preview = decoded(node("mask.bbox", {{"mask", png("box", box)}, {"pad", 0}}));
        int red = 0;  // red rings counted inward from the left edge, along the middle row
        while (red < 10 && preview.at(10 + red, 10 + c.side_h / 2)[1] == 60) ++red;
        EXPECT_EQ(red, c.rings) << c.side_w << "x" << c.side_h;
        EXPECT_EQ(preview.at(10, 10)[0], 255);
    }
}

}  // namespace
