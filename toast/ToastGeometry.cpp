#include "toast/ToastGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace torvane::ToastGeometry {

Rect panelFrame(const Rect& visibleFrame, Size cardSize) {
    return Rect{visibleFrame.maxX() - cardSize.width - screenInset - haloMargin,
                visibleFrame.y + screenInset - haloMargin, cardSize.width + 2 * haloMargin,
                cardSize.height + 2 * haloMargin};
}

Rect cardFrame(Size cardSize) { return Rect{haloMargin, haloMargin, cardSize.width, cardSize.height}; }

double cardHeight(double requested, std::optional<double> visibleFrameHeight) {
    if (!visibleFrameHeight) return minimumCardHeight;
    double limit = std::max(*visibleFrameHeight - 2 * screenInset, minimumCardHeight);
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
    if (mainScreen && *mainScreen < screenFrames.size()) return mainScreen;
    return 0;
}

std::string describeHeight(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(value));
    return buffer;
}

}  // namespace torvane::ToastGeometry
