#include "toast/ToastGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvane {
namespace {

using namespace ToastGeometry;

TEST(ToastGeometryTest, PanelSitsSixteenPointsFromTheRightAndBottomOfTheVisibleFrame) {
    Rect visible{0, 40, 1920, 1000};  // a dock of 40 at the bottom
    Rect panel = panelFrame(visible, initialCardSize);
    EXPECT_EQ(panel, (Rect{1920 - 525 - 16 - 70, 40 + 16 - 70, 665, 458}));
    Rect card{panel.x + haloMargin, panel.y + haloMargin, 525, 318};
    EXPECT_EQ(visible.maxX() - card.maxX(), 16);
    EXPECT_EQ(card.y - visible.y, 16);
}

TEST(ToastGeometryTest, ATallerCardKeepsItsBottomEdgeAndGrowsUpwards) {
    Rect visible{1920, 0, 1280, 1024};  // a second screen to the right
    Rect small = panelFrame(visible, {525, 318});
    Rect tall = panelFrame(visible, {525, 600});
    EXPECT_EQ(small.y, tall.y);
    EXPECT_EQ(tall.maxY() - small.maxY(), 600 - 318);
    EXPECT_EQ(tall.x, 1920 + 1280 - 525 - 86);
}

TEST(ToastGeometryTest, CardHeightLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double requested;
        std::optional<double> visibleHeight;
        double expected;
    };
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
