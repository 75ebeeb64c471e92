#include "browser/WindowFrame.h"

#include <algorithm>

namespace torvane {

Rect WindowFrame::initialFrame(const std::optional<Rect>& workArea) {
    Rect area = workArea.value_or(noScreenArea);
    double width = std::min(area.width * screenShare, largestInitialSize.width);
    double height = std::min(area.height * screenShare, largestInitialSize.height);
    return {area.x + area.width / 2 - width / 2, area.y + area.height / 2 - height / 2, width, height};
}

Size SheetFrame::fit(Size parentContent, std::optional<double> contentHeight, double roomBelowContentTop,
                     double barHeight) {
    double width = std::min(std::max(minimumWidth, parentContent.width - margin), initialSize.width);
    double height;
    if (!contentHeight) {
        height = std::min(std::max(minimumHeight, parentContent.height - margin), largestHeightWithoutContent);
    } else {
        double need = *contentHeight + barHeight;
        height = std::min(std::max(minimumHeight, roomBelowContentTop - margin), std::max(minimumHeight, need));
    }
    return {width, height};
}

}  // namespace torvane
