/*
 * Checks the arithmetic that places a toast card on a screen and the choice of its light or dark
 * look. The geometry tests follow a card's way to the screen: picking the screen, working out the
 * area that docks leave free, converting between top-left and bottom-left origins, limiting the
 * card's height and laying out the panel around it. The functions take plain values, so the tests
 * need no display. Expected rectangles are often written as sums, which keeps the 16-point margin
 * and the halo visible in them.
 */
#include "toast/ToastGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvane {
namespace {

using namespace ToastGeometry;

TEST(ToastGeometryTest, CardSitsSixteenPointsFromTheRightAndBottomOfTheVisibleFrame) {
    // The origin is at the bottom left here: y = 40 is the lower edge of the visible frame, just
    // above the dock.
    Rect visible{0, 40, 1920, 1000};  // a dock of 40 at the bottom
    struct Case {
        const char* name;
        double halo;
        Rect frame;
        Rect card;  // in the panel
    };
    // The halo is cut at the frame's right and bottom edges, 16 beyond the
    // card; on the left and top it keeps its 70.
    const Case cases[] = {
        {"with the halo", haloMargin, {1920 - 525 - 16 - 70, 40, 525 + 70 + 16, 318 + 16 + 70}, {70, 16, 525, 318}},
        {"without a halo", 0, {1920 - 525 - 16, 40 + 16, 525, 318}, {0, 0, 525, 318}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the halo the panel starts at x = 1920 - 525 - 16 - 70 = 1309 and the card 70
        // further in, at 1379. Without it the panel itself starts at 1379. The card lands on the
        // same spot either way.
        auto layout = panelLayout(visible, initialCardSize, c.halo);
        EXPECT_EQ(layout.frame, c.frame);
        EXPECT_EQ(layout.card, c.card);
        Rect card{layout.frame.x + layout.card.x, layout.frame.y + layout.card.y, 525, 318};
        EXPECT_EQ(visible.maxX() - card.maxX(), 16);
        EXPECT_EQ(card.y - visible.y, 16);
        // Nothing of the panel lies outside the visible frame.
        EXPECT_EQ(intersection(layout.frame, visible), layout.frame);
    }
}

TEST(ToastGeometryTest, ATallerCardKeepsItsBottomEdgeAndGrowsUpwards) {
    Rect visible{1920, 0, 1280, 1024};  // a second screen to the right
    // The halo moves the split between frame and card but not their sum: the card's bottom is at 0
    // + 16 with a halo and at 16 + 0 without one.
    for (double halo : {haloMargin, 0.0}) {
        SCOPED_TRACE(halo);
        auto small = panelLayout(visible, {525, 318}, halo);
        auto tall = panelLayout(visible, {525, 600}, halo);
        EXPECT_EQ(small.frame.y + small.card.y, tall.frame.y + tall.card.y);
        EXPECT_EQ(tall.frame.maxY() - small.frame.maxY(), 600 - 318);
        EXPECT_EQ(tall.frame.x + tall.card.x, 1920 + 1280 - 525 - 16);
    }
    // The tallest card leaves 16 above it; the halo there is cut to 16 too.
    auto tallest = panelLayout(visible, {525, 1024 - 32}, haloMargin);
    // The card is 992 high and starts at 16, so its top is at 1008. A full halo would reach 1078,
    // but the frame stops at 1024, the screen's top.
    EXPECT_EQ(tallest.frame.maxY(), 1024);
    EXPECT_EQ(tallest.card.maxY(), tallest.frame.height - 16);
}

TEST(ToastGeometryTest, ACardLargerThanTheFrameKeepsItsSize) {
    // The right and bottom margins win over fitting: the card's left edge ends up at 400 - 16 -
    // 525 = -141, off the frame, instead of the card being shrunk.
    auto layout = panelLayout(Rect{0, 0, 400, 150}, {525, 200}, haloMargin);
    EXPECT_EQ(layout.card.width, 525);
    EXPECT_EQ(layout.card.height, 200);
    EXPECT_EQ(layout.frame.x + layout.card.x, 400 - 16 - 525);
    EXPECT_EQ(layout.frame.y + layout.card.y, 16);
}

TEST(ToastGeometryTest, WorkAreaOfOneMonitorFromTheDocksStruts) {
    using Edge = Strut::Edge;
    // Two monitors side by side: 1920x1080 at the left, 1280x1024 to its right,
    // in a 3200x1080 space (top-left origin).
    const Rect first{0, 0, 1920, 1080}, second{1920, 0, 1280, 1024};
    // Struts are measured from the edges of this whole space, not from those of a monitor, and
    // their spans include both end points.
    const Size space{3200, 1080};
    struct Case {
        const char* name;
        Rect monitor;
        std::vector<Strut> struts;
        Rect expected;
    };
    // A strut counts only when its span overlaps the monitor and its depth reaches into it. For
    // the right dock, 3200 - 48 = 3152 is the new right edge: it leaves the second monitor 1232
    // wide and lies beyond the first one, which ends at 1920. A strut spanning just 100 to 200
    // still lowers the work area over the monitor's full width, to 1080 - 70 = 1010.
    const Case cases[] = {
        {"no docks", second, {}, second},
        {"a bottom panel on the first monitor", first, {{Edge::bottom, 40, 0, 1919}}, {0, 0, 1920, 1040}},
        {"the first monitor's panel leaves the second alone", second, {{Edge::bottom, 40, 0, 1919}}, second},
        // The second monitor's bottom is 56 above the space's: its panel's strut is 56 + 40.
        {"a bottom panel on the second monitor", second, {{Edge::bottom, 96, 1920, 3199}}, {1920, 0, 1280, 984}},
        {"a top panel across both", first, {{Edge::top, 30, 0, 3199}}, {0, 30, 1920, 1050}},
        {"a left dock on the first monitor only", second, {{Edge::left, 60, 0, 1079}}, second},
        {"a left dock", first, {{Edge::left, 60, 0, 1079}}, {60, 0, 1860, 1080}},
        {"a right dock on the second monitor", second, {{Edge::right, 48, 0, 1023}}, {1920, 0, 1232, 1024}},
        {"a right dock reaches no further than the second monitor", first, {{Edge::right, 48, 0, 1023}}, first},
        {"the larger of two struts on one edge",
         first,
         {{Edge::bottom, 40, 0, 1919}, {Edge::bottom, 70, 100, 200}},
         {0, 0, 1920, 1010}},
        {"a span ending just before the monitor", second, {{Edge::bottom, 96, 0, 1919}}, second},
        {"an empty strut", first, {{Edge::bottom, 0, 0, 1919}}, first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(workAreaFromStruts(c.monitor, space, c.struts), c.expected);
    }
}

TEST(ToastGeometryTest, CardHeightLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double requested;
        std::optional<double> visibleHeight;
        double expected;
    };
    // The upper limit is the visible height less 16 above and below: 1000 - 32 = 968. The minimum
    // of 200 is the stronger limit: a screen 150 high would allow only 118, yet the result is 200.
    // Not-a-number and a missing screen also fall back to 200, whatever was requested.
    const Case cases[] = {
        {"below the minimum", 100, 1000, 200},     {"within the limits", 412, 1000, 412},
        {"above the screen", 5000, 1000, 968},     {"small screen keeps the minimum", 5000, 150, 200},
        {"infinite request", inf, 1000, 968},      {"negative infinity", -inf, 1000, 200},
        {"not a number", std::nan(""), 1000, 200}, {"no screen", 600, std::nullopt, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cardHeight(c.requested, c.visibleHeight), c.expected);
    }
}

TEST(ToastGeometryTest, FlippingBetweenTopLeftAndBottomLeftOrigins) {
    // A 1920x1080 screen over a 1280x1024 one whose top is 56 lower: space height 1080.
    Rect workareaTopLeft{1920, 56, 1280, 1024 - 30};  // a 30-point panel at its bottom
    // Flipping gives y = 1080 - 56 - 994 = 30, the height of the panel below the area. Doing it
    // again gives 1080 - 30 - 994 = 56, so one function serves both directions.
    Rect bottomLeft = flipped(workareaTopLeft, 1080);
    EXPECT_EQ(bottomLeft, (Rect{1920, 30, 1280, 994}));
    EXPECT_EQ(flipped(bottomLeft, 1080), workareaTopLeft);
}

TEST(ToastGeometryTest, ScreenUnderThePointer) {
    const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    using Pointer = std::optional<std::pair<double, double>>;
    struct Case {
        const char* name;
        std::vector<Rect> screens;
        std::optional<size_t> main;
        Pointer pointer;
        std::optional<size_t> expected;
    };
    // The pointer's screen comes first, then the main one, then index 0; only an empty list gives
    // no screen. The point (2500, 1050) is within the second screen's width but below its height
    // of 1024, so it belongs to neither.
    const Case cases[] = {
        {"pointer on the second screen", two, 0, Pointer{{2500, 500}}, 1},
        {"pointer on the first screen", two, 1, Pointer{{10, 10}}, 0},
        {"pointer below the shorter screen: the main one", two, 0, Pointer{{2500, 1050}}, 0},
        {"no pointer: the main one", two, 1, std::nullopt, 1},
        {"no main screen: the first", two, std::nullopt, Pointer{{-5, -5}}, 0},
        {"no screens", {}, std::nullopt, Pointer{{0, 0}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(screenForPointer(c.screens, c.main, c.pointer), c.expected);
    }
}

TEST(ToastGeometryTest, DescribesHeightsForTheLog) {
    // The fraction is cut off, not rounded: 412.9 reads "412". Infinity and not-a-number need
    // texts of their own, since they have no integer value.
    EXPECT_EQ(describeHeight(412.9), "412");
    EXPECT_EQ(describeHeight(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(describeHeight(std::nan("")), "nan");
}

}  // namespace
}  // namespace torvane

#include "toast/ToastAppearance.h"

namespace torvane {
namespace {

using namespace ToastAppearance;

TEST(ToastAppearanceTest, LookFromTheDesktopSettings) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> portal;
        bool preferDark;
        const char* theme;
        Look expected;
    };
    // A portal value of 1 or 2 decides alone, even against a GTK preference and a dark theme name.
    // With 0 or no value, either the GTK preference or the theme name can make the look dark. The
    // name counts by its ending "-dark" or ":Dark", so "Darkling" stays light.
    const Case cases[] = {
        {"nothing set", std::nullopt, false, "Adwaita", Look::light},
        {"GTK prefers dark", std::nullopt, true, "Adwaita", Look::dark},
        {"dark theme name", std::nullopt, false, "Adwaita-dark", Look::dark},
        {"dark theme variant", std::nullopt, false, "Adwaita:Dark", Look::dark},
        {"portal prefers dark", 1u, false, "Adwaita", Look::dark},
        {"portal prefers light over GTK", 2u, true, "Adwaita-dark", Look::light},
        {"portal without preference", 0u, true, "Adwaita", Look::dark},
        {"name merely containing dark", std::nullopt, false, "Darkling", Look::light},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookFor(c.portal, c.preferDark, c.theme), c.expected);
    }
}

TEST(ToastAppearanceTest, CardFillPerLook) {
    EXPECT_EQ(toastCardFill(Look::light), (Colour{1, 1, 1, 1}));
    EXPECT_EQ(toastCardFill(Look::dark), (Colour{0.16, 0.16, 0.16, 1}));
}

}  // namespace
}  // namespace torvane
