// The real `TorvaneDesktop notify` under a real window manager (named on the
// command line: --window-manager=openbox, xfwm4 or mutter), on one desktop for
// all cases: two monitors, a dock reserving a strut at the bottom of each, a
// light background. Every case runs under each of them. Under mutter the
// desktop is GNOME's compositor on Wayland, nested in an Xvfb: the program
// runs on its XWayland server, the screenshots show mutter's output, and the
// pointer moves and clicks there (TestDesktop). Its two dummy monitors are
// both 1920x1080. A window manager (or XWayland) that is not installed fails
// the run: a desktop left out must not look like a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/Isolation.h"
#include "tests/toast/e2e/TestDesktop.h"

namespace torvane::e2e {
namespace {

using WindowManager = TestDesktop::WindowManager;

WindowManager windowManager = WindowManager::none;
TestDesktop* desktop = nullptr;

// The work areas the docks leave (top-left origin): the left monitor
// (1920x1080) less its 40-pixel dock, and the right one less its own.
WindowGeometry leftWorkArea;
WindowGeometry rightWorkArea;

template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds bound = waitBound) {
    return testing::eventually(condition, bound, 50ms);
}

std::string describe(const WindowGeometry& g) {
    return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
           std::to_string(g.height);
}

bool isBlack(Screenshot::Pixel p) { return std::max({p.r, p.g, p.b}) < 30; }
bool isWhite(Screenshot::Pixel p) { return p.r == 255 && p.g == 255 && p.b == 255; }
bool is(Screenshot::Pixel p, Colour c) { return p.r == c.r && p.g == c.g && p.b == c.b; }

class ToastUnderAWindowManager : public ::testing::Test {
protected:
    void TearDown() override { toast.end(); }

    // Shows a toast with the pointer at (x, y); false when it did not show.
    bool show(const std::string& path, int x, int y) {
        desktop->input({"mousemove", std::to_string(x), std::to_string(y)});
        auto parent = desktop->notify(desktop->url(path));
        EXPECT_EQ(parent.exitStatus, 0) << parent.err;
        auto child = desktop->toastChild();
        if (!child) return false;
        toast = ToastProcess(*child);
        return parent.exitStatus == 0;
    }

    // Waits for the card, viewable, `height` high (any height when 0), 16
    // (within a pixel) from the work area's right and bottom edges. A window
    // manager may pass through other states on the way (openbox applies a
    // frame's and a window's geometry in two steps): what counts is where the
    // card comes to rest. The last card seen, and whether it got there.
    std::pair<WindowGeometry, bool> cardInCorner(const WindowGeometry& workArea, int height = 0) {
        WindowGeometry card;
        bool there = eventually([&] {
            card = desktop->toastCard().value_or(WindowGeometry{});
            return card.viewable && (height == 0 || card.height == height) &&
                   std::abs(card.right() - (workArea.right() - 16)) <= 1 &&
                   std::abs(card.bottom() - (workArea.bottom() - 16)) <= 1;
        });
        return {card, there};
    }

    // A point on the card below the page's own content, where the card's fill shows.
    static std::pair<int, int> fillPoint(const WindowGeometry& card) {
        return {card.x + card.width / 2, card.bottom() - 30};
    }

    // The screenshot once the fade has ended and the screen shows the card's
    // frame of this size: its fill shows white, and nothing white just above
    // or below it. (mutter may show the previous frame at the window's new
    // place for a moment after the window changed.)
    Screenshot shownCard(const WindowGeometry& card, const std::string& keepAs) {
        Screenshot shot;
        auto [x, y] = fillPoint(card);
        eventually([&] {
            shot = desktop->screenshot(keepAs);
            return shot.valid() && isWhite(shot.at(x, y)) && !isWhite(shot.at(x, card.y - 3)) &&
                   !isWhite(shot.at(x, card.bottom() + 3));
        });
        return shot;
    }

    ToastProcess toast;
};

// The card's right and bottom edges as the screen shows them: the outermost
// white pixels on a row and a column through the card, plus its one-pixel border.
std::pair<int, int> paintedCorner(const Screenshot& shot, const WindowGeometry& workArea, int row, int column) {
    int right = -1, bottom = -1;
    for (int x = workArea.right() - 1; x >= workArea.x && right < 0; --x) {
        if (isWhite(shot.at(x, row))) right = x + 2;
    }
    for (int y = workArea.bottom() - 1; y >= workArea.y && bottom < 0; --y) {
        if (isWhite(shot.at(column, y))) bottom = y + 2;
    }
    return {right, bottom};
}

TEST_F(ToastUnderAWindowManager, TheCardSitsSixteenFromTheWorkAreasCornerBeforeAndAfterAResize) {
    struct Case {
        const char* name;
        int requested;
        int cardHeight;
    };
    // The left work area is 1040 high: the tallest card is 1008.
    const Case cases[] = {{"grows", 400, 400}, {"the tallest", 5000, 1008}, {"shrinks to the least", 120, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(show("/toast/resize?quiet=1&delay_ms=1500&height=" + std::to_string(c.requested), 960, 500));
        // Before the resize: the card as the page first sized it.
        auto [before, placed] = cardInCorner(leftWorkArea);
        EXPECT_TRUE(placed) << describe(before);
        auto [card, resized] = cardInCorner(leftWorkArea, c.cardHeight);
        EXPECT_TRUE(resized) << describe(card);
        ASSERT_TRUE(card.viewable);
        // The window comes to rest inside the work area: nothing for the
        // window manager to push back. (xfwm4 may move the window to its new
        // place a moment before it gives it the new size.)
        WindowGeometry window;
        eventually([&] {
            window = desktop->toastWindow().value_or(WindowGeometry{});
            return window.right() <= leftWorkArea.right() && window.bottom() <= leftWorkArea.bottom();
        });
        EXPECT_LE(window.right(), leftWorkArea.right()) << describe(window);
        EXPECT_LE(window.bottom(), leftWorkArea.bottom()) << describe(window);
        // What the screen shows agrees.
        auto shot = shownCard(card, std::string("toast-") + TestDesktop::name(windowManager) + "-corner.png");
        auto [right, bottom] = paintedCorner(shot, leftWorkArea, card.bottom() - 100, card.right() - 200);
        EXPECT_NEAR(right, leftWorkArea.right() - 16, 1);
        EXPECT_NEAR(bottom, leftWorkArea.bottom() - 16, 1);
        toast.end();
    }
}

TEST_F(ToastUnderAWindowManager, NothingBlackAroundTheCard) {
    ASSERT_TRUE(show("/toast/resize?quiet=1&delay_ms=1000&height=300", 960, 500));
    auto [found, placed] = cardInCorner(leftWorkArea, 300);
    ASSERT_TRUE(placed) << describe(found);
    auto card = &found;
    std::string file = std::string("toast-") + TestDesktop::name(windowManager) + "-surroundings.png";
    auto shot = shownCard(*card, file);
    ASSERT_TRUE(shot.valid());
    bool composited = desktop->composited();
    // Everything within 80 pixels of the card, on the left monitor.
    int blacks = 0, notBackground = 0;
    for (int y = std::max(0, card->y - 80); y < std::min(1080, card->bottom() + 80); ++y) {
        for (int x = std::max(0, card->x - 80); x < std::min(1920, card->right() + 80); ++x) {
            bool onCard = x >= card->x && x < card->right() && y >= card->y && y < card->bottom();
            if (onCard) continue;
            auto p = shot.at(x, y);
            blacks += isBlack(p);
            notBackground += !is(p, TestDesktop::backgroundColour) && !is(p, TestDesktop::dockColour);
        }
    }
    EXPECT_EQ(blacks, 0) << "see " << file;
    if (composited) {
        // The halo: the card's shadow darkens the background below it.
        auto below = shot.at(card->x + card->width / 2, card->bottom() + 6);
        EXPECT_LT(below.r, TestDesktop::backgroundColour.r) << "no shadow below the card";
    } else {
        // No halo, no shadow: around the card the desktop shows unchanged.
        EXPECT_EQ(notBackground, 0) << "see " << file;
        // The card's rounded corners show the desktop too.
        EXPECT_TRUE(is(shot.at(card->right() - 1, card->bottom() - 1), TestDesktop::backgroundColour));
        EXPECT_TRUE(is(shot.at(card->x, card->y), TestDesktop::backgroundColour));
    }
}

TEST_F(ToastUnderAWindowManager, ShowingLeavesTheFocusAloneAboveARaisedWindowAndAClickTakesIt) {
    constexpr Colour raisedColour{200, 214, 227};
    // A window where the card will be, active and raised.
    unsigned long raised = desktop->openWindow({300, 100, 1600, 920, true}, raisedColour);
    ASSERT_NE(raised, 0u);
    ASSERT_TRUE(show("/toast/resize?quiet=1&delay_ms=1000&height=300", 960, 500));
    auto [found, placed] = cardInCorner(leftWorkArea, 300);
    ASSERT_TRUE(placed) << describe(found);
    auto card = &found;
    auto shot = shownCard(*card, std::string("toast-") + TestDesktop::name(windowManager) + "-above.png");
    auto [fillX, fillY] = fillPoint(*card);
    EXPECT_TRUE(isWhite(shot.at(fillX, fillY))) << "the card is not on top";
    EXPECT_EQ(desktop->activeWindow(), raised);
    EXPECT_EQ(desktop->focusWindow(), raised);
    auto states = desktop->toastStates();
    auto has = [&](const char* state) { return std::count(states.begin(), states.end(), state) == 1; };
    if (windowManager == WindowManager::mutter) {
        // mutter itself marks every utility window that maps without the
        // focus over the focused window as demanding attention; GNOME Shell
        // ignores that mark on a window left out of the taskbar, as the card is.
        EXPECT_TRUE(has("_NET_WM_STATE_SKIP_TASKBAR"));
    } else {
        EXPECT_FALSE(has("_NET_WM_STATE_DEMANDS_ATTENTION"));
    }

    // Raising the other window again leaves the card above it. A second
    // window put over it first makes the raise visible: the stacking order
    // and the screen are looked at once the window manager has restacked.
    unsigned long toastWindow = desktop->toastWindowId();
    ASSERT_NE(toastWindow, 0u);
    constexpr Colour coverColour{170, 190, 150};
    unsigned long cover = desktop->openWindow({200, 50, 600, 400, true}, coverColour);
    ASSERT_NE(cover, 0u);
    auto above = [&](unsigned long upper, unsigned long lower) {
        auto order = desktop->stackingOrder();
        auto u = std::find(order.begin(), order.end(), upper), l = std::find(order.begin(), order.end(), lower);
        return u != order.end() && l != order.end() && u > l;
    };
    ASSERT_TRUE(eventually([&] { return above(cover, raised); }));
    desktop->xdotool({"windowraise", std::to_string(raised)});
    ASSERT_TRUE(eventually([&] { return above(raised, cover); })) << "the window manager did not raise the window";
    EXPECT_TRUE(above(toastWindow, raised)) << "the card went below the raised window";
    // Where the two windows overlap the screen shows the raised one.
    constexpr int overlapX = 500, overlapY = 300;
    eventually([&] {
        shot = desktop->screenshot(std::string("toast-") + TestDesktop::name(windowManager) + "-reraised.png");
        return shot.valid() && is(shot.at(overlapX, overlapY), raisedColour);
    });
    ASSERT_TRUE(is(shot.at(overlapX, overlapY), raisedColour)) << "the screen does not show the raise";
    EXPECT_TRUE(isWhite(shot.at(fillX, fillY))) << "the card went below";
    desktop->closeWindow(cover);

    // A click into the card gives it the keyboard.
    desktop->input({"mousemove", std::to_string(card->x + card->width / 2), std::to_string(card->y + card->height / 2),
                    "click", "1"});
    EXPECT_TRUE(eventually([&] { return desktop->focusWindow() == toastWindow; }, 20s))
        << "focus on " << desktop->focusWindow() << ", the toast is " << toastWindow;
    toast.end();
    desktop->closeWindow(raised);
}

// The card shows on the monitor under the pointer, the second one here, and
// stays there through a resize right after showing, every time.
TEST_F(ToastUnderAWindowManager, TheCardShowsOnTheMonitorUnderThePointerEveryTime) {
    constexpr int runs = 20;
    int there = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(show("/toast/resize?quiet=1&delay_ms=1000&height=300", 2560, 400));
        auto [card, placed] = cardInCorner(rightWorkArea, 300);
        EXPECT_TRUE(placed) << describe(card);
        there += placed;
        toast.end();
    }
    EXPECT_EQ(there, runs);
}

// The card stays on the monitor chosen when it was shown (the one under the
// pointer then) when the page resizes it after the pointer went to the other.
TEST_F(ToastUnderAWindowManager, AResizeKeepsTheCardOnTheMonitorItWasShownOn) {
    ASSERT_TRUE(show("/toast/resize?quiet=1&delay_ms=4000&height=600", 2560, 400));
    // The card at the height of the page's content first (the least).
    auto [shown, placed] = cardInCorner(rightWorkArea, 200);
    ASSERT_TRUE(placed) << describe(shown);
    desktop->input({"mousemove", "960", "500"});
    // The program's X server has the pointer on the left monitor before the
    // page resizes the card: where the card goes next is the resize's doing.
    ASSERT_TRUE(eventually([&] {
        auto at = desktop->pointer();
        return at && at->first < 1920;
    }));
    ASSERT_EQ(desktop->toastCard().value_or(WindowGeometry{}).height, shown.height)
        << "the page resized the card before the pointer left its monitor";
    auto [card, kept] = cardInCorner(rightWorkArea, 600);
    EXPECT_TRUE(kept) << describe(card);
}

// The first geometry that takes the card out of its corner (none: empty).
// `right` and `bottom` are the window's edges when the card is 16 from the
// work area's corner. A geometry there is at rest. A window manager applies
// one move and resize in steps, each a geometry of its own: openbox and xfwm4
// move the frame (or move and resize it) before they resize the window in it,
// mutter resizes the window before it moves it. So between two geometries at
// rest the window may pass through the place of the one with the size of the
// other; nothing else, not even for one geometry. (X's events cannot tell such
// a step from a program moving and resizing in two requests: that alone this
// lets through.)
std::optional<WindowGeometry> outOfTheCorner(const std::vector<WindowGeometry>& states, int right, int bottom) {
    auto atRest = [&](const WindowGeometry& g) { return g.right() == right && g.bottom() == bottom; };
    auto samePlace = [](const WindowGeometry& a, const WindowGeometry& b) { return a.x == b.x && a.y == b.y; };
    auto sameSize = [](const WindowGeometry& a, const WindowGeometry& b) {
        return a.width == b.width && a.height == b.height;
    };
    for (size_t i = 0; i < states.size(); ++i) {
        if (atRest(states[i])) continue;
        auto before = std::find_if(states.rbegin() + std::ptrdiff_t(states.size() - i), states.rend(), atRest);
        auto after = std::find_if(states.begin() + std::ptrdiff_t(i), states.end(), atRest);
        if (before == states.rend() || after == states.end()) return states[i];
        const auto& g = states[i];
        bool step = (samePlace(g, *before) && sameSize(g, *after)) || (samePlace(g, *after) && sameSize(g, *before));
        if (!step) return g;
    }
    return std::nullopt;
}

// The card never shows anywhere but in its corner, from its map through a
// resize: every geometry the X server gives its window (ConfigureNotify of the
// window and of the window manager's frame around it) counts.
TEST_F(ToastUnderAWindowManager, NeverAMomentOutOfTheCorner) {
    struct Case {
        const char* name;
        int requested;
        int cardHeight;
    };
    const Case cases[] = {{"grows", 600, 600}, {"shrinks", 120, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The watcher learns of a window from its creation and asks for its
        // events then; on a busy machine it may ask only once the window
        // manager has framed it, and then misses the first geometries. Such a
        // run shows nothing either way: the card is shown again, a few times at most.
        std::unique_ptr<WindowFollower> follower;
        WindowGeometry card, window;
        std::vector<WindowGeometry> states;
        bool followed = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            follower = std::make_unique<WindowFollower>("Torvane Desktop");
            ASSERT_TRUE(show("/toast/resize?quiet=1&delay_ms=1500&height=" + std::to_string(c.requested), 960, 500));
            bool resized = false;
            std::tie(card, resized) = cardInCorner(leftWorkArea, c.cardHeight);
            ASSERT_TRUE(resized) << describe(card);
            // The window around the card at rest: on a composited screen it
            // carries the halo, cut at the work area's edges, as much on the
            // right as at the bottom and on the left as at the top. The card
            // (the window's input shape) may already have its new place while
            // the window manager has moved the window but not yet resized it:
            // that window is not at rest.
            auto atRest = [&] {
                card = desktop->toastCard().value_or(WindowGeometry{});
                window = desktop->toastWindow().value_or(WindowGeometry{});
                return card.height == c.cardHeight && window.width - card.width == window.height - card.height &&
                       card.x - window.x == card.y - window.y && window.right() <= leftWorkArea.right() &&
                       window.bottom() <= leftWorkArea.bottom();
            };
            ASSERT_TRUE(eventually(atRest)) << "card " << describe(card) << ", window " << describe(window);
            // A watcher that came in too late may not have seen the card at all.
            followed = eventually([&] {
                states = follower->states();
                return !states.empty() && states.back().height == window.height;
            });
            if (followed && follower->followedFromTheStart()) break;
            toast.end();
        }
        ASSERT_TRUE(followed && follower->followedFromTheStart()) << "the watcher came in late three times";
        int right = leftWorkArea.right() - 16 + (window.right() - card.right());
        int bottom = leftWorkArea.bottom() - 16 + (window.bottom() - card.bottom());
        // From the card's first size to its last.
        EXPECT_NE(states.front().height, states.back().height);
        std::string seen;
        for (const auto& g : states) seen += " " + describe(g);
        auto out = outOfTheCorner(states, right, bottom);
        EXPECT_FALSE(out) << describe(out.value_or(WindowGeometry{})) << " is out of the corner; the window went"
                          << seen;
        toast.end();
    }
}

class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        holder_ = std::make_unique<TestDesktop>(TestDesktop::Options{false, windowManager, true, true});
        desktop = holder_.get();
        auto areas = desktop->workAreas();
        ASSERT_EQ(areas.size(), 2u);
        ASSERT_EQ(areas[0].width, 1920);
        ASSERT_EQ(areas[0].height, 1040);
        leftWorkArea = areas[0];
        rightWorkArea = areas[1];
    }
    void TearDown() override {
        desktop = nullptr;
        holder_.reset();
    }

private:
    std::unique_ptr<TestDesktop> holder_;
};

}  // namespace
}  // namespace torvane::e2e

int main(int argc, char** argv) {
    using torvane::e2e::TestDesktop;
    const char* option = "--window-manager=";
    std::string name;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], option, std::strlen(option)) == 0) name = argv[i] + std::strlen(option);
    }
    for (auto candidate :
         {TestDesktop::WindowManager::openbox, TestDesktop::WindowManager::xfwm4, TestDesktop::WindowManager::mutter}) {
        if (name == TestDesktop::name(candidate)) torvane::e2e::windowManager = candidate;
    }
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing) {
        if (torvane::e2e::windowManager == TestDesktop::WindowManager::none) {
            std::fprintf(stderr, "usage: %s --window-manager=openbox|xfwm4|mutter [gtest options]\n", argv[0]);
            return 2;
        }
        bool isMutter = torvane::e2e::windowManager == TestDesktop::WindowManager::mutter;
        std::string probe =
            "command -v '" + name + "' >/dev/null" + (isMutter ? " && command -v Xwayland >/dev/null" : "");
        if (std::system(probe.c_str()) != 0) {
            std::fprintf(stderr, "%s%s is not installed (scripts/install-deps.sh)\n", name.c_str(),
                         isMutter ? " or Xwayland" : "");
            return 1;
        }
    }
    if (!torvane::testing::runIsolated(argc, argv)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new torvane::e2e::DesktopEnvironment);
    return RUN_ALL_TESTS();
}
