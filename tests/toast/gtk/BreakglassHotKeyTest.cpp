// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "toast/gtk/BreakglassHotKey.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace torvane::gtk {
namespace {

// Another program on the same display, grabbing keys as the hot key does.
class OtherProgram {
public:
    OtherProgram() : display_(XOpenDisplay(nullptr)) {}
    ~OtherProgram() {
        if (display_) XCloseDisplay(display_);
    }

    // True when Super+Shift+X could be grabbed (nobody else holds it).
    bool grabBreakglassKeys() {
        // The error handler is a plain function pointer, so its lambda can capture nothing; a
        // static carries the result out. It outlives the call, hence the reset before each
        // attempt.
        static bool refused;
        refused = false;
        // Xlib keeps one error handler for the whole process, so the previous one is put back once
        // this grab has been answered.
        auto previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
            if (event->error_code == BadAccess) refused = true;
            return 0;
        });
        KeyCode x = XKeysymToKeycode(display_, XK_x);
        XGrabKey(display_, x, Mod4Mask | ShiftMask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        // XGrabKey only queues its request, and a refusal comes back later as an error event. The
        // round trip makes BadAccess arrive while the handler above is still installed; without
        // it, refused would be read too early.
        XSync(display_, False);
        XSetErrorHandler(previous);
        if (refused) return false;
        grabbed_ = true;
        return true;
    }
    void release() {
        // After a refused grab there is nothing to give back, so this does nothing.
        if (!grabbed_) return;
        XUngrabKey(display_, XKeysymToKeycode(display_, XK_x), Mod4Mask | ShiftMask, DefaultRootWindow(display_));
        XSync(display_, False);
        grabbed_ = false;
    }

private:
    Display* display_;
    bool grabbed_ = false;
};

class BreakglassHotKeyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
    log::Logger logger{"test", "notify"};
};

TEST_F(BreakglassHotKeyTest, HoldsTheKeysWhileItLives) {
    log::ScopedCapture capture;
    OtherProgram other;
    {
        BreakglassHotKey hotKey(logger, [] {});
        EXPECT_TRUE(hotKey.isRegistered());
        // X refuses a key combination already grabbed by another client, and OtherProgram has its
        // own connection, so the refusal shows that the hot key really holds the keys.
        EXPECT_FALSE(other.grabBreakglassKeys());
    }
    // Gone, so the keys are free again.
    EXPECT_TRUE(other.grabBreakglassKeys());
    other.release();
    EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(BreakglassHotKeyTest, KeysHeldByAnotherProgramLogOneErrorWithBothStatuses) {
    log::ScopedCapture capture;
    OtherProgram other;
    // Must come before the hot key is built, so that the hot key is the one refused.
    ASSERT_TRUE(other.grabBreakglassKeys());
    bool pressed = false;
    BreakglassHotKey hotKey(logger, [&] { pressed = true; });
    EXPECT_FALSE(hotKey.isRegistered());
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "breakglass hotkey unavailable (install 0, register -1)");
    EXPECT_EQ(records[0].level, log::Level::Error);
    other.release();
    EXPECT_FALSE(pressed);
}

}  // namespace
}  // namespace torvane::gtk
