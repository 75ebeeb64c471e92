/*
 * Computes where the toast's card and panel go, with plain arithmetic and no stored state.
 * workAreaFromStruts() works in top-left coordinates, flipped() turns such a rectangle into the
 * bottom-left space, and panelLayout() anchors the card there. cardHeight() bounds a requested
 * height by the height of the same kind of visible frame.
 */
#include "toast/ToastGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace torvane::ToastGeometry {

Rect intersection(const Rect& a, const Rect& b) {
    double x = std::max(a.x, b.x), y = std::max(a.y, b.y);
    double right = std::min(a.maxX(), b.maxX()), top = std::min(a.maxY(), b.maxY());
    // Rectangles that only touch along an edge count as not meeting, so a negative width or height
    // never leaves this function.
    if (right <= x || top <= y) return Rect{x, y, 0, 0};
    return Rect{x, y, right - x, top - y};
}

PanelLayout panelLayout(const Rect& visibleFrame, Size cardSize, double halo) {
    Rect card{visibleFrame.maxX() - screenInset - cardSize.width, visibleFrame.y + screenInset, cardSize.width,
              cardSize.height};
    Rect withHalo{card.x - halo, card.y - halo, card.width + 2 * halo, card.height + 2 * halo};
    // The halo never makes the panel smaller than the card: a card larger than
    // the frame (a tiny screen) keeps its size and placement.
    Rect frame = intersection(withHalo, visibleFrame);
    // Widening the clipped frame back to the card matters only when the card itself crosses the
    // visible frame. Example: a 1920x1040 frame at 0,0 with a 525x318 card and halo 70 puts the
    // card at 1379,16; the halo is cut at the right and bottom, the panel becomes 611x404 at
    // 1309,0, and the card sits at 70,16 inside it.
    double left = std::min(frame.x, card.x), bottom = std::min(frame.y, card.y);
    double right = std::max(frame.maxX(), card.maxX()), top = std::max(frame.maxY(), card.maxY());
    frame = Rect{left, bottom, right - left, top - bottom};
    return PanelLayout{frame, Rect{card.x - frame.x, card.y - frame.y, card.width, card.height}};
}

Rect workAreaFromStruts(const Rect& monitor, Size space, const std::vector<Strut>& struts) {
    double left = monitor.x, top = monitor.y, right = monitor.maxX(), bottom = monitor.maxY();
    for (const auto& strut : struts) {
        if (strut.thickness <= 0 || strut.end < strut.start) continue;
        // The strut's span along its edge must cross the monitor's.
        bool horizontal = strut.edge == Strut::Edge::top || strut.edge == Strut::Edge::bottom;
        double from = horizontal ? monitor.x : monitor.y;
        double to = horizontal ? monitor.maxX() : monitor.maxY();
        // `end` is inclusive, hence the + 1: a strut over 0 to 1919 does not touch a monitor that
        // starts at 1920.
        if (strut.end + 1 <= from || strut.start >= to) continue;
        switch (strut.edge) {
            case Strut::Edge::left:
                // Thickness counts from the edge of the whole space, so a left strut of 64 leaves
                // a monitor starting at x = 1920 alone. The inner min stops at the opposite edge,
                // so the area can shrink to zero width but not below.
                if (strut.thickness > monitor.x) left = std::max(left, std::min(right, strut.thickness));
                break;
            case Strut::Edge::right:
                if (space.width - strut.thickness < monitor.maxX())
                    right = std::min(right, std::max(left, space.width - strut.thickness));
                break;
            case Strut::Edge::top:
                if (strut.thickness > monitor.y) top = std::max(top, std::min(bottom, strut.thickness));
                break;
            case Strut::Edge::bottom:
                if (space.height - strut.thickness < monitor.maxY())
                    bottom = std::min(bottom, std::max(top, space.height - strut.thickness));
                break;
        }
    }
    return Rect{left, top, right - left, bottom - top};
}

double cardHeight(double requested, std::optional<double> visibleFrameHeight) {
    if (!visibleFrameHeight) return minimumCardHeight;
    double limit = std::max(*visibleFrameHeight - 2 * screenInset, minimumCardHeight);
    // Comparisons with NaN are false, so without this line a NaN request would come out of the max
    // and min below as `limit`, the tallest card.
    if (std::isnan(requested)) requested = minimumCardHeight;
    return std::min(limit, std::max(requested, minimumCardHeight));
}

Rect flipped(const Rect& rect, double spaceHeight) {
    return Rect{rect.x, spaceHeight - rect.y - rect.height, rect.width, rect.height};
}

std::optional<size_t> screenForPointer(const std::vector<Rect>& screenFrames, std::optional<size_t> mainScreen,
                                       std::optional<std::pair<double, double>> pointer) {
    if (screenFrames.empty()) return std::nullopt;
    if (pointer) {
        for (size_t i = 0; i < screenFrames.size(); ++i) {
            if (screenFrames[i].contains(pointer->first, pointer->second)) return i;
        }
    }
    // An index past the end of the list is ignored, and the first screen is used instead.
    if (mainScreen && *mainScreen < screenFrames.size()) return mainScreen;
    return 0;
}

std::string describeHeight(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Truncates first because "%.0f" alone would round: 317.9 is written as 317, not 318.
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(value));
    return buffer;
}

}  // namespace torvane::ToastGeometry
