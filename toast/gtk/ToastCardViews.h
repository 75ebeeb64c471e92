#pragma once
// Painting of the toast's panel content: the halo (transparent, click-through
// margin), the shadow plate that casts the card's soft shadow, and the card
// with its fill and border. All in the panel's own top-left coordinates.
#include <cairo.h>

#include "platform/gtk/CairoRef.h"
#include "toast/ToastAppearance.h"
#include "toast/ToastGeometry.h"

namespace torvane::gtk {

class ShadowBackingView {
public:
    // Rebuilds the blurred shadow for a card at `cardRect` inside a panel of `panelSize`.
    void layout(const ToastGeometry::Rect& cardRect, ToastGeometry::Size panelSize);
    // The shadow and the opaque plate.
    void paint(cairo_t* cr, ToastAppearance::Look look) const;
    // The shadow alone, where the card's corners were cut away.
    void paintShadow(cairo_t* cr) const;

private:
    ToastGeometry::Rect cardRect_;
    CairoPtr<cairo_surface_t> shadow_;
};

namespace SolidCardViewPaint {
// The card's fill, before the web view draws.
void paintFill(cairo_t* cr, const ToastGeometry::Rect& cardRect, ToastAppearance::Look look);
// Cuts the page's corners to the card's curve (leaving `shadow` there) and
// draws the border, after the web view drew.
void paintCornersAndBorder(cairo_t* cr, const ToastGeometry::Rect& cardRect, ToastAppearance::Look look,
                           const ShadowBackingView& shadow);
// The border alone: where the window itself is cut to the card's shape.
void paintBorder(cairo_t* cr, const ToastGeometry::Rect& cardRect, ToastAppearance::Look look);
}  // namespace SolidCardViewPaint

// The card's rounded shape as whole pixels (a pixel belongs to it when its
// centre lies inside the curve), for cutting a window to the card.
CairoPtr<cairo_region_t> cardShapeRegion(const ToastGeometry::Rect& cardRect);

void roundedRectPath(cairo_t* cr, const ToastGeometry::Rect& rect, double radius);

}  // namespace torvane::gtk
