// The first window frame from the work area, a saved frame put back on the
// screens as they are now, and the enrollment sheet's size.
#include <gtest/gtest.h>

#include <limits>

#include "browser/WindowFrame.h"

namespace torvane {
namespace {

// Checks the arithmetic that places the main window and sizes the sheet, using plain rectangles
// and no display. A first frame is computed from a work area alone, while a saved frame is matched
// against a list of areas and then fitted into the one chosen. Saved frames that cannot be used
// fall back to the first frame, so the two sets of expected numbers depend on each other: a change
// to the share or the caps shows up in both tests.
TEST(WindowFrame, FirstFrameIsEightyPercentCappedAndCentred) {
    struct Case {
        const char* name;
        std::optional<Rect> area;
        Rect expected;
    };
    // For 1440 x 900, 80 percent is 1152 x 720. The width is capped at 1100, and centring gives x
    // = (1440 - 1100) / 2 = 170 and y = (900 - 720) / 2 = 90. On the large screen both caps apply,
    // 1100 and 750. An offset area adds its own origin: 100 + (1000 - 800) / 2 = 200.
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

TEST(WindowFrame, ASavedFrameIsFittedToTheWorkAreaItLandsOn) {
    // A NaN coordinate means that no position was saved, so the frame is centred on the first area
    // in the list.
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Two monitors side by side, each with a 24-pixel panel at the top; the primary on the left.
    const std::vector<Rect> twoMonitors = {{0, 24, 1440, 876}, {1440, 24, 1920, 1056}};
    // 1440 × 900 at GDK_SCALE=2: 720 × 450 application pixels, panel included.
    const std::vector<Rect> doubled = {{0, 12, 720, 438}};
    struct Case {
        const char* name;
        Rect saved;
        std::vector<Rect> areas;
        Rect expected;
    };
    // The area with the largest overlap wins. The frame from x = 1300 to 2300 has 140 pixels on
    // the first monitor and 860 on the second, so x moves to 1440. An unusable size gives the
    // first frame in the primary area: 80 percent of 876 is 700.8, and y = 24 + (876 - 700.8) / 2
    // = 111.6. Without a screen, 900 x 600 is centred on the fallback frame: 120 + (960 - 900) / 2
    // = 150.
    const Case cases[] = {
        {"fits: kept as saved", {100, 100, 900, 600}, twoMonitors, {100, 100, 900, 600}},
        {"on the second monitor", {1600, 200, 1200, 800}, twoMonitors, {1600, 200, 1200, 800}},
        {"mostly on the second: kept there, moved inside", {1300, 100, 1000, 700}, twoMonitors, {1440, 100, 1000, 700}},
        {"a maximised size saved by an older version", {0, 0, 1440, 900}, twoMonitors, {0, 24, 1440, 876}},
        {"saved at scale 1, restored at scale 2", {170, 90, 1100, 720}, doubled, {0, 12, 720, 438}},
        {"no position: centred on the primary", {none, none, 900, 600}, twoMonitors, {270, 162, 900, 600}},
        {"no position, too large", {none, none, 5000, 3000}, twoMonitors, {0, 24, 1440, 876}},
        {"off every screen: centred on the primary", {-5000, 4000, 900, 600}, twoMonitors, {270, 162, 900, 600}},
        {"huge: the area it covers most", {0, 0, 2147483647.0, 2147483647.0}, twoMonitors, {1440, 24, 1920, 1056}},
        {"far off", {-2147483648.0, -2147483648.0, 900, 600}, twoMonitors, {270, 162, 900, 600}},
        {"below the minimum size", {100, 100, 200, 100}, twoMonitors, {100, 100, 480, 360}},
        {"a screen smaller than the minimum size", {50, 50, 900, 600}, {{0, 0, 400, 300}}, {0, 0, 480, 360}},
        {"zero size: the initial frame", {100, 100, 0, 600}, twoMonitors, {170, 111.6, 1100, 700.8}},
        {"negative size: the initial frame", {100, 100, 900, -1}, twoMonitors, {170, 111.6, 1100, 700.8}},
        {"infinite size: the initial frame", {100, 100, infinity, 600}, twoMonitors, {170, 111.6, 1100, 700.8}},
        {"no screen", {3000, 3000, 900, 600}, {}, {150, 100, 900, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rect frame = WindowFrame::restoredFrame(c.saved, c.areas);
        // The fields are compared one by one with a tolerance of a few units in the last place,
        // because products such as 876 times 0.8 are not exact in binary.
        EXPECT_DOUBLE_EQ(frame.x, c.expected.x);
        EXPECT_DOUBLE_EQ(frame.y, c.expected.y);
        EXPECT_DOUBLE_EQ(frame.width, c.expected.width);
        EXPECT_DOUBLE_EQ(frame.height, c.expected.height);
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
    // Without a report the sheet is 40 less than its parent each way, held between 320 x 200 and
    // 980 x 640. A report of 500 gives 500 + 48 = 548. One of 2000 is limited by the room, 800 -
    // 40 = 760, which may exceed the parent's height. One of 20 gives 68 and is raised to 200.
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
