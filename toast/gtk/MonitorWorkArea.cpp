/*
 * Works out which part of a monitor windows may cover and turns it into a frame with a bottom-left
 * origin. visibleFrameOfMonitor takes the area from workAreaOfMonitor and flips it against
 * spaceHeight. workAreaOfMonitor keeps GDK's answer unless the display is X11, the root has no
 * per-monitor work areas and a client list exists; then it collects the clients' struts, scales
 * them to logical pixels and lets ToastGeometry cut the monitor. Nothing is cached, so each call
 * queries the display again.
 */
#include "toast/gtk/MonitorWorkArea.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <string>
#include <vector>

namespace torvane::gtk {

using ToastGeometry::Rect;
using ToastGeometry::Strut;

Rect rectOf(const GdkRectangle& r) { return Rect{double(r.x), double(r.y), double(r.width), double(r.height)}; }

// The lowest bottom edge of any monitor, not a sum of heights: one at y 0 with height 1080 and one
// at y 200 with height 1440 give 1640. Without monitors the result is 0.
double spaceHeight(GdkDisplay* display) {
    double bottom = 0;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkRectangle geometry;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
        bottom = std::max(bottom, double(geometry.y + geometry.height));
    }
    return bottom;
}

namespace {

// A property of the root or of a client as 32-bit items (longs in Xlib); empty
// when it is missing or of another type.
std::vector<long> cardinals(Display* xdisplay, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // The limit of 4096 counts 32-bit items, so a longer property is cut there.
    if (XGetWindowProperty(xdisplay, window, property, 0, 4096, False, type, &actualType, &format, &count, &after,
                           &data) == Success &&
        data && actualType == type && format == 32) {
        // Xlib delivers format 32 as an array of C longs, even where a long has 64 bits; reading
        // 32-bit integers here would then mix values with padding.
        auto* items = reinterpret_cast<long*>(data);
        values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

bool hasProperty(Display* xdisplay, Window window, Atom property) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A request of length zero fetches no data; the returned type is enough, because it stays None
    // for a property that does not exist.
    bool present = XGetWindowProperty(xdisplay, window, property, 0, 0, False, AnyPropertyType, &actualType, &format,
                                      &count, &after, &data) == Success &&
                   actualType != None;
    if (data) XFree(data);
    return present;
}

// The struts of every managed window, in device pixels; nothing when no
// window manager lists its clients.
std::optional<std::vector<Strut>> dockStruts(GdkDisplay* display) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    Window root = DefaultRootWindow(xdisplay);
    auto atom = [&](const char* name) { return gdk_x11_get_xatom_by_name_for_display(display, name); };
    // A missing list and a list without struts differ: nullopt sends the caller back to GDK's
    // answer, an empty vector means that no dock takes space.
    if (!hasProperty(xdisplay, root, atom("_NET_CLIENT_LIST"))) return std::nullopt;
    auto clients = cardinals(xdisplay, root, atom("_NET_CLIENT_LIST"), XA_WINDOW);
    std::vector<Strut> struts;
    // A client may go while it is read.
    gdk_x11_display_error_trap_push(display);
    for (long client : clients) {
        auto window = static_cast<Window>(client);
        auto partial = cardinals(xdisplay, window, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL);
        if (partial.size() < 12) {
            // The older form spans whole edges.
            auto whole = cardinals(xdisplay, window, atom("_NET_WM_STRUT"), XA_CARDINAL);
            if (whole.size() < 4) continue;
            // Items 0 to 3 are the thicknesses, followed by a start and end pair for each edge. 1
            // << 30 lies beyond any X coordinate, so the strut reaches along its whole edge.
            partial = {whole[0], whole[1], whole[2], whole[3], 0, 1L << 30, 0, 1L << 30, 0, 1L << 30, 0, 1L << 30};
        }
        const Strut::Edge edges[] = {Strut::Edge::left, Strut::Edge::right, Strut::Edge::top, Strut::Edge::bottom};
        for (size_t i = 0; i < 4; ++i) {
            if (partial[i] <= 0) continue;
            // The span of edge i sits at 4 + 2i and 5 + 2i: the top edge, i = 2, uses items 8 and
            // 9.
            struts.push_back(
                Strut{edges[i], double(partial[i]), double(partial[4 + 2 * i]), double(partial[5 + 2 * i])});
        }
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return struts;
}

// Whether the window manager publishes one work area per monitor (GDK then
// gives each monitor its own).
bool publishesWorkAreasPerMonitor(GdkDisplay* display) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    Window root = DefaultRootWindow(xdisplay);
    auto desktop =
        cardinals(xdisplay, root, gdk_x11_get_xatom_by_name_for_display(display, "_NET_CURRENT_DESKTOP"), XA_CARDINAL);
    // The property name ends in the desktop's number, so desktop 2 looks for _GTK_WORKAREAS_D2.
    // Desktop 0 is assumed when the current one is not published.
    std::string name = "_GTK_WORKAREAS_D" + std::to_string(desktop.empty() ? 0 : desktop[0]);
    return hasProperty(xdisplay, root, gdk_x11_get_xatom_by_name_for_display(display, name.c_str()));
}

}  // namespace

Rect workAreaOfMonitor(GdkDisplay* display, GdkMonitor* monitor) {
    GdkRectangle workarea;
    gdk_monitor_get_workarea(monitor, &workarea);
    // The display test must come first: the second test makes Xlib calls, which are valid on an
    // X11 display only.
    if (!GDK_IS_X11_DISPLAY(display) || publishesWorkAreasPerMonitor(display)) return rectOf(workarea);
    auto struts = dockStruts(display);
    if (!struts) return rectOf(workarea);
    // Struts count in device pixels from the edges of the whole screen space.
    double scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    Screen* screen = DefaultScreenOfDisplay(GDK_DISPLAY_XDISPLAY(display));
    for (auto& strut : *struts) {
        // At scale 2 a panel 64 device pixels thick becomes 32 logical ones, the unit of the
        // monitor geometry below. The screen size is divided by the same scale.
        strut.thickness /= scale;
        strut.start /= scale;
        strut.end /= scale;
    }
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    ToastGeometry::Size space{WidthOfScreen(screen) / scale, HeightOfScreen(screen) / scale};
    return ToastGeometry::workAreaFromStruts(rectOf(geometry), space, *struts);
}

std::optional<Rect> visibleFrameOfMonitor(GdkDisplay* display, GdkMonitor* monitor) {
    if (!display || !monitor) return std::nullopt;
    return ToastGeometry::flipped(workAreaOfMonitor(display, monitor), spaceHeight(display));
}

}  // namespace torvane::gtk
