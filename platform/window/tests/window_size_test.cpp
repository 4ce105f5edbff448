// The size the window opens with: within nine tenths of the monitor's work
// area, the minimum never above the size, untouched when the area is unknown.
#include "vx/window/window.h"

#include <gtest/gtest.h>

using vx::desktop::WindowSize;

TEST(WindowSize, FitsTheWorkArea) {
    struct Case {
        const char* name;
        WindowSize area, size, min;
    };
    const WindowSize want{1600, 1000}, min{1200, 700};
    const Case cases[] = {
        {"large screen", {2560, 1400}, {1600, 1000}, {1200, 700}},
        {"1440 x 900 less a panel", {1440, 868}, {1296, 781}, {1200, 700}},
        {"1024 x 768", {1024, 740}, {921, 666}, {921, 666}},
        {"unknown", {0, 0}, {1600, 1000}, {1200, 700}},
    };
    for (const auto& c : cases) {
        const auto fit = vx::desktop::fit_to_work_area(want, min, c.area);
        EXPECT_EQ(fit.size.width, c.size.width) << c.name;
        EXPECT_EQ(fit.size.height, c.size.height) << c.name;
        EXPECT_EQ(fit.min.width, c.min.width) << c.name;
        EXPECT_EQ(fit.min.height, c.min.height) << c.name;
    }
}
