/*
 * Works out window and sheet sizes by arithmetic alone. A saved frame is matched to the work area
 * it overlaps most, cut to that area's size and then moved inside it; a saved size that can't be
 * used gives way to the initial frame. The sheet follows its parent's content size and, once
 * reported, the height of its own content.
 */
#include "browser/WindowFrame.h"

#include <algorithm>
#include <cmath>

namespace torvane {

Rect WindowFrame::initialFrame(const std::optional<Rect>& workArea) {
    Rect area = workArea.value_or(noScreenArea);
    double width = std::min(area.width * screenShare, largestInitialSize.width);
    double height = std::min(area.height * screenShare, largestInitialSize.height);
    return {area.x + area.width / 2 - width / 2, area.y + area.height / 2 - height / 2, width, height};
}

namespace {

double overlapArea(const Rect& a, const Rect& b) {
    double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    // Both sides must be positive: for rectangles apart on both axes, two negative numbers would
    // multiply into a positive area.
    return width > 0 && height > 0 ? width * height : 0;
}

// The saved extent, or the area's when it is larger; never below the minimum.
double fitted(double saved, double area, double minimum) { return std::max(minimum, std::min(saved, area)); }

}  // namespace

Rect WindowFrame::restoredFrame(const Rect& saved, const std::vector<Rect>& workAreas) {
    const Rect primary = workAreas.empty() ? noScreenArea : workAreas.front();
    auto usable = [](double extent) { return std::isfinite(extent) && extent > 0; };
    // A zero, negative, infinite or NaN extent makes the saved position useless too, so the whole
    // frame starts afresh on the first work area.
    if (!usable(saved.width) || !usable(saved.height)) return initialFrame(primary);

    Rect area = primary;
    bool placed = std::isfinite(saved.x) && std::isfinite(saved.y);
    if (placed) {
        double most = 0;
        for (const Rect& candidate : workAreas.empty() ? std::vector<Rect>{primary} : workAreas) {
            double overlap = overlapArea(saved, candidate);
            // The strict comparison keeps the earlier work area on a tie, and a frame that only
            // touches an edge counts as off it.
            if (overlap > most) {
                most = overlap;
                area = candidate;
            }
        }
        placed = most > 0;  // off every screen: placed as if it had no position
    }
    // The size has to be settled first, since centring and clamping below both use it.
    Rect frame{0, 0, fitted(saved.width, area.width, minimumSize.width),
               fitted(saved.height, area.height, minimumSize.height)};
    if (!placed) {
        frame.x = area.x + (area.width - frame.width) / 2;
        frame.y = area.y + (area.height - frame.height) / 2;
        return frame;
    }
    // Inside the area; a frame larger than the area (the minimum size on a tiny screen) starts at its corner.
    frame.x = std::max(area.x, std::min(saved.x, area.x + area.width - frame.width));
    // With an area from 0 to 1000 and a height of 400, a saved y of 800 becomes 600 and one of -50
    // becomes 0.
    frame.y = std::max(area.y, std::min(saved.y, area.y + area.height - frame.height));
    return frame;
}

Size SheetFrame::fit(Size parentContent, std::optional<double> contentHeight, double roomBelowContentTop,
                     double barHeight) {
    double width = std::min(std::max(minimumWidth, parentContent.width - margin), initialSize.width);
    double height;
    if (!contentHeight) {
        height = std::min(std::max(minimumHeight, parentContent.height - margin), largestHeightWithoutContent);
    } else {
        double need = *contentHeight + barHeight;
        // The sheet takes the height it needs up to the room there is. Both sides are held at the
        // minimum, so little room or short content can't shrink it further.
        height = std::min(std::max(minimumHeight, roomBelowContentTop - margin), std::max(minimumHeight, need));
    }
    return {width, height};
}

}  // namespace torvane
