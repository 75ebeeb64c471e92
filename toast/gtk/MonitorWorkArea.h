#pragma once
// The part of a monitor that windows may use: the monitor less the panels and
// docks on it.
#include <gdk/gdk.h>

#include <optional>

#include "toast/ToastGeometry.h"

namespace torvane::gtk {

// The work area of a monitor, top-left origin, in GDK's logical pixels. GDK's
// answer where the window manager publishes a work area per monitor (GDK
// reads it); else, on X11, the monitor less the struts of the docks reaching
// into it (GDK would give the whole monitor for all but the primary one, and
// for that one the single work area of the whole screen space, cut by docks on
// other monitors too); else GDK's answer.
ToastGeometry::Rect workAreaOfMonitor(GdkDisplay* display, GdkMonitor* monitor);

// A GDK rectangle as a geometry rectangle.
ToastGeometry::Rect rectOf(const GdkRectangle& r);

// Height of the space all monitors share, for flipping to the bottom-left origin.
double spaceHeight(GdkDisplay* display);

// Visible frame of a monitor: its work area with the bottom-left origin over
// all monitors.
std::optional<ToastGeometry::Rect> visibleFrameOfMonitor(GdkDisplay* display, GdkMonitor* monitor);

}  // namespace torvane::gtk
