#pragma once
// Where the toast panel goes and how tall its card may be. Rectangles here use
// the bottom-left origin the toast's layout is expressed in; the toolkit's
// top-left rectangles are flipped at the boundary (flipped()).
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvane::ToastGeometry {

// Sizes and frames are in points, the design's device-independent unit: GTK's
// logical pixels here (one point is one pixel at scale 1, two at scale 2).
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool contains(double px, double py) const { return px >= x && px < maxX() && py >= y && py < maxY(); }
    bool operator==(const Rect&) const = default;
};

inline constexpr Size initialCardSize{525, 318};
inline constexpr double haloMargin = 70;
inline constexpr double screenInset = 16;
inline constexpr double minimumCardHeight = 200;
// Changes of this much or less are not applied.
inline constexpr double heightTolerance = 0.5;

// Where the panel goes and where the card sits in it.
struct PanelLayout {
    Rect frame;  // the panel, in the screen space
    Rect card;   // the card, in the panel's own space (origin at its bottom left)
    bool operator==(const PanelLayout&) const = default;
};

// The card 16 points from the right and bottom edges of the visible frame,
// growing upwards, with `halo` around it (70, or 0 where the desktop cannot
// show a translucent halo). The panel is kept inside the visible frame: window
// managers push a window that hangs past the work area back inside, which
// would move the card, so the halo is cut where it would cross the frame's
// edges (always on the right and bottom, where the card is anchored).
PanelLayout panelLayout(const Rect& visibleFrame, Size cardSize, double halo);

// The part two rectangles share; empty (zero size) when they do not meet.
Rect intersection(const Rect& a, const Rect& b);

// Space a dock keeps for itself along one edge of the whole screen space (the
// X11 partial strut): `thickness` from that edge, over [start, end] of the
// edge's length (inclusive, as the desktop standard writes it).
struct Strut {
    enum class Edge { left, right, top, bottom };
    Edge edge = Edge::bottom;
    double thickness = 0;
    double start = 0;
    double end = 0;
};

// The work area of one monitor: its frame less the docks' struts that reach
// into it. Top-left origin, as the struts are given; `space` is the size of
// the whole screen space (all monitors) the struts are measured from.
Rect workAreaFromStruts(const Rect& monitor, Size space, const std::vector<Strut>& struts);

// The card height a page's request gives: at least 200, at most the visible
// frame's height less 32 (never below 200); 200 without any screen. Handles
// requests that are infinite or not a number (NaN counts as the smallest).
double cardHeight(double requested, std::optional<double> visibleFrameHeight);

// Converts between a top-left-origin rectangle and a bottom-left-origin one in
// a coordinate space of the given total height (the same formula both ways).
Rect flipped(const Rect& rect, double spaceHeight);

// Which screen shows the toast: the first whose frame holds the pointer, else
// the main one, else the first; nothing without screens. Frames and pointer in
// one coordinate space; `mainScreen` is an index into `screenFrames`.
std::optional<size_t> screenForPointer(const std::vector<Rect>& screenFrames, std::optional<size_t> mainScreen,
                                       std::optional<std::pair<double, double>> pointer);

// A requested height as the log shows it: a whole number, or "inf", "-inf", "nan".
std::string describeHeight(double value);

}  // namespace torvane::ToastGeometry
