#pragma once
// A window property of 32-bit items (windows, atoms, cardinals) read with
// Xlib, for tests that look at what a window manager published.
#include <X11/Xlib.h>

#include <vector>

namespace torvane::testing {

// The property's items; none when it is missing, of another type or format.
inline std::vector<unsigned long> windowProperty(Display* display, Window window, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

}  // namespace torvane::testing
