// The first window frame from the work area, and the enrollment sheet's size.
#include <gtest/gtest.h>

#include "browser/WindowFrame.h"

namespace torvane {
namespace {

TEST(WindowFrame, FirstFrameIsEightyPercentCappedAndCentred) {
    struct Case {
        const char* name;
        std::optional<Rect> area;
        Rect expected;
    };
    const Case cases[] = {
        {"1440 x 900", Rect{0, 0, 1440, 900}, Rect{170, 90, 1100, 720}},
        {"large screen", Rect{0, 0, 2560, 1440}, Rect{730, 345, 1100, 750}},
        {"offset work area", Rect{100, 30, 1000, 600}, Rect{200, 90, 800, 480}},
        {"no screen", std::nullopt, Rect{120, 80, 960, 640}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WindowFrame::initialFrame(c.area), c.expected);
    }
}

TEST(SheetFrame, FitsTheParentAndTheReportedContent) {
    struct Case {
        const char* name;
        Size parent;
        std::optional<double> content;
        double room;
        Size expected;
    };
    const Case cases[] = {
        {"1100 x 700, no report", {1100, 700}, std::nullopt, 0, {980, 640}},
        {"600 x 400, no report", {600, 400}, std::nullopt, 0, {560, 360}},
        {"300 x 200, no report", {300, 200}, std::nullopt, 0, {320, 200}},
        {"report 500", {1100, 700}, 500, 800, {980, 548}},
        {"report 2000", {1100, 700}, 2000, 800, {980, 760}},
        {"report 20", {1100, 700}, 20, 800, {980, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SheetFrame::fit(c.parent, c.content, c.room, 48), c.expected);
    }
}

}  // namespace
}  // namespace torvane
