#pragma once
// Window sizes: the first size of the main window, where a saved frame is put
// back, and the enrollment sheet's size inside it. Top-left origin, as GDK has it.
#include <optional>
#include <vector>

namespace torvane {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

namespace WindowFrame {

constexpr Size minimumSize{480, 360};
constexpr Size largestInitialSize{1100, 750};
constexpr double screenShare = 0.8;
constexpr Rect noScreenArea{0, 0, 1200, 800};

// The new window's content frame: 80 % of the work area's width and height,
// at most 1100 × 750, centred on the area; the 1200 × 800 area without a screen.
Rect initialFrame(const std::optional<Rect>& workArea);

// What is kept across runs: the frame the window has when it is neither
// maximised nor full-screen (position NaN when none is known), and whether it
// was maximised. A maximised window keeps its normal frame for un-maximising.
struct Saved {
    Rect normal;
    bool maximized = false;
    bool operator==(const Saved&) const = default;
};

// A saved normal frame fitted to the screens as they are now: put on the work
// area it overlaps most (the first area, the primary monitor's, when it has no
// position or overlaps none), no larger than that area, never smaller than the
// minimum size, and moved inside it; centred on the area when it had no usable
// position. A size that is not a positive number gives the initial frame.
// `workAreas`: every monitor's work area, the primary's first; none: the
// 1200 × 800 area.
Rect restoredFrame(const Rect& saved, const std::vector<Rect>& workAreas);

}  // namespace WindowFrame

namespace SheetFrame {

constexpr Size initialSize{980, 640};
constexpr double margin = 40;
constexpr double minimumWidth = 320;
constexpr double minimumHeight = 200;
constexpr double largestHeightWithoutContent = 640;

// The sheet's content size. `parentContent`: the parent's content area;
// `roomBelowContentTop`: from the top of that area down to the bottom of the
// screen's work area; `barHeight`: the button bar's natural height.
Size fit(Size parentContent, std::optional<double> contentHeight, double roomBelowContentTop, double barHeight);

}  // namespace SheetFrame

}  // namespace torvane
