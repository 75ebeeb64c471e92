/*
 * Reads window state from X properties and changes it by messages to the root window, over one
 * connection held from constructor to destructor. Without a display the queries answer false and
 * setMaximized() does nothing. A change is only a request, so maximized() may still report the old
 * state right after it.
 */
#include "tests/app/WindowManagerView.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

#include "tests/support/XWindowProperty.h"

namespace torvane::testing {

WindowManagerView::WindowManagerView() : display_(XOpenDisplay(nullptr)) {}

WindowManagerView::~WindowManagerView() {
    if (display_) XCloseDisplay(display_);
}

bool WindowManagerView::managed() const {
    return display_ &&
           !windowProperty(display_, DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

bool WindowManagerView::maximized(const std::string& window) const {
    if (!display_) return false;
    // std::stoul throws if the id does not start with a number.
    auto state = windowProperty(display_, std::stoul(window), "_NET_WM_STATE", XA_ATOM);
    auto has = [&](const char* name) {
        return std::find(state.begin(), state.end(), XInternAtom(display_, name, False)) != state.end();
    };
    // Both directions are required: a window maximized only vertically gives false.
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

void WindowManagerView::setMaximized(const std::string& window, bool maximized) const {
    if (!display_) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = maximized ? 1 : 0;  // add or remove
    event.xclient.data.l[1] = long(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] = long(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 2;  // a pager's request
    // Goes to the root window with these masks because that is where a window manager listens.
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Xlib buffers requests, and no reply is awaited here that would push this one out.
    XFlush(display_);
}

}  // namespace torvane::testing
