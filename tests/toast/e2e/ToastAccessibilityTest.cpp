// The toast card as a screen reader finds it: the real `TorvaneDesktop notify`
// on a private desktop whose session bus carries the accessibility bus.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/AccessibilityTree.h"
#include "tests/support/Isolation.h"
#include "tests/toast/e2e/TestDesktop.h"

namespace torvane::e2e {
namespace {

using torvane::testing::AccessibleQuery;
using torvane::testing::inAccessibilityTree;

class ToastAccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestDesktop::Options options;
        options.accessibility = true;
        desktop = std::make_unique<TestDesktop>(options);
    }
    void TearDown() override { desktop.reset(); }

    // A toast with the sample server's two buttons, shown.
    ToastProcess showButtons() {
        auto parent = desktop->notify(desktop->url("/toast/buttons"));
        EXPECT_EQ(parent.exitStatus, 0) << parent.err;
        EXPECT_EQ(parent.out, "Notification displayed.\n");
        auto child = desktop->toastChild();
        EXPECT_TRUE(child.has_value());
        EXPECT_TRUE(desktop->journal().waitFor("toast displayed"));
        return child ? ToastProcess(*child) : ToastProcess();
    }

    std::unique_ptr<TestDesktop> desktop;
};

TEST_F(ToastAccessibilityTest, TheShownCardIsANotificationNamedAfterItsPageWithThePagesText) {
    auto toast = showButtons();
    ASSERT_TRUE(toast);
    // The page's title names the card; its heading and buttons come from the
    // page's own process, under the card.
    EXPECT_TRUE(inAccessibilityTree({.role = "notification", .name = "Restart required"}));
    EXPECT_TRUE(inAccessibilityTree({.role = "heading", .text = "Restart required"}));
    EXPECT_TRUE(inAccessibilityTree({.role = "push button", .name = "Open"}));
}

TEST_F(ToastAccessibilityTest, TheFocusKeyLetsTheKeyboardPressTheCardsButtons) {
    // "Not now" comes first in the page's order, "Open" (primary) second.
    struct Case {
        const char* name;
        const char* press;
    } cases[] = {{"Enter", "Return"}, {"Space", "space"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto toast = showButtons();
        ASSERT_TRUE(toast);
        EXPECT_TRUE(desktop->xdotool({"key", "super+shift+n"}));
        EXPECT_TRUE(inAccessibilityTree({.role = "notification", .states = {"active"}}));
        EXPECT_TRUE(desktop->xdotool({"key", "Tab"}));
        EXPECT_TRUE(inAccessibilityTree({.role = "push button", .name = "Not now", .states = {"focused"}}));
        EXPECT_TRUE(desktop->xdotool({"key", "Tab"}));
        EXPECT_TRUE(inAccessibilityTree({.role = "push button", .name = "Open", .states = {"focused"}}));
        EXPECT_TRUE(desktop->xdotool({"key", c.press}));
        EXPECT_EQ(toast.waitExit(), 0);
        EXPECT_TRUE(desktop->journal().waitFor("primary action id=open"));
    }
    EXPECT_EQ(desktop->journal().count("primary action id=open"), 2);
}

}  // namespace
}  // namespace torvane::e2e
