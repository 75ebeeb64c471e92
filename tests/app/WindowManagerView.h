#pragma once
// The window's state as the window manager keeps it (EWMH), asked and changed
// as a pager does. Xlib stays in its own file: its macros clash with gtest.
#include <string>

struct _XDisplay;

namespace torvane::testing {

class WindowManagerView {
public:
    WindowManagerView();  // on $DISPLAY
    ~WindowManagerView();
    WindowManagerView(const WindowManagerView&) = delete;
    WindowManagerView& operator=(const WindowManagerView&) = delete;

    // A window manager runs (it announces itself on the root window).
    bool managed() const;
    // `window`: an X window id in decimal, as xdotool prints it.
    bool maximized(const std::string& window) const;
    void setMaximized(const std::string& window, bool maximized) const;

private:
    _XDisplay* display_;
};

}  // namespace torvane::testing
