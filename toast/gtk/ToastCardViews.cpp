/*
 * Paints a rounded card with a soft shadow through cairo and derives the card's pixel shape for
 * cutting a window. ShadowBackingView::layout renders and blurs the shadow once into an alpha
 * surface that the paint methods reuse, so it must run again when the card or panel changes size.
 * paintCornersAndBorder relies on that surface to put the shadow back where it erases the page's
 * corners. Plate, fill, clip and window shape use roundedRectPath with the same corner radius, so
 * their curves coincide.
 */
#include "toast/gtk/ToastCardViews.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace torvane::gtk {

using namespace ToastAppearance;
using ToastGeometry::Rect;

// Four quarter arcs run clockwise from the top right, and cairo adds the straight edges between
// them. The new sub-path keeps the first arc from being joined to an earlier point, so the shape
// can be added to a path that already holds a rectangle. The radius must not exceed half the
// shorter side, or the arcs overlap.
void roundedRectPath(cairo_t* cr, const Rect& r, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

namespace {

// The index of (row, column) in a buffer of rows `width` long, computed in size_t.
std::size_t cell(int row, int column, int width) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(column);
}

void setColour(cairo_t* cr, const Colour& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// One pass of a box blur along rows (horizontal) or columns of an A8 image.
void boxBlur(std::vector<float>& data, int width, int height, int radius, bool horizontal) {
    // Results go to a second buffer because the running sum still has to subtract original values
    // from cells already passed.
    std::vector<float> out(data.size());
    int lines = horizontal ? height : width;
    int length = horizontal ? width : height;
    // The divisor stays 2 * radius + 1 at the borders too, where cells outside the image count as
    // zero, so the shadow fades out there.
    float scale = 1.0f / static_cast<float>(2 * radius + 1);
    for (int line = 0; line < lines; ++line) {
        auto at = [&](int i) -> float& { return horizontal ? data[cell(line, i, width)] : data[cell(i, line, width)]; };
        auto outAt = [&](int i) -> float& {
            return horizontal ? out[cell(line, i, width)] : out[cell(i, line, width)];
        };
        float sum = 0;
        for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < length) ? at(i) : 0.0f;
        for (int i = 0; i < length; ++i) {
            outAt(i) = sum * scale;
            // Sliding the window costs the same for any radius: with radius 2, going from cell 5
            // to cell 6 adds cell 8 and drops cell 3.
            int add = i + radius + 1;
            int drop = i - radius;
            if (add < length) sum += at(add);
            if (drop >= 0) sum -= at(drop);
        }
    }
    data.swap(out);
}

}  // namespace

void ShadowBackingView::layout(const Rect& cardRect, ToastGeometry::Size panelSize) {
    cardRect_ = cardRect;
    int width = static_cast<int>(std::ceil(panelSize.width));
    int height = static_cast<int>(std::ceil(panelSize.height));
    shadow_.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
    {
        // The inner scope destroys the drawing context before the pixels are read directly.
        CairoPtr<cairo_t> cr(cairo_create(shadow_.get()));
        Rect plate = cardRect;
        plate.y += ToastAppearance::ShadowBackingView::shadowDownwardOffset;
        roundedRectPath(cr.get(), plate, ToastAppearance::SolidCardView::cornerRadius);
        cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
        cairo_fill(cr.get());
    }
    cairo_surface_flush(shadow_.get());

    // Three box passes approximate a Gaussian whose standard deviation is half
    // the blur radius, as the platform's shadows look.
    unsigned char* pixels = cairo_image_surface_get_data(shadow_.get());
    int stride = cairo_image_surface_get_stride(shadow_.get());
    // This buffer has no row padding, whereas surface rows are stride bytes long: a row of 402
    // pixels may take 404 bytes. Hence the two different widths passed to cell.
    std::vector<float> data(static_cast<size_t>(width * height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) data[cell(y, x, width)] = pixels[cell(y, x, stride)];
    double sigma = ToastAppearance::ShadowBackingView::shadowBlurRadius / 2;
    // A box of width w has variance (w * w - 1) / 12, and three passes add up to (w * w - 1) / 4.
    // Setting that equal to sigma squared gives w = sqrt(4 * sigma * sigma + 1), and the radius is
    // (w - 1) / 2. For sigma 6, w is about 12.04 and the radius 5.52, rounded to 6.
    int boxRadius = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(data, width, height, boxRadius, true);
        boxBlur(data, width, height, boxRadius, false);
    }
    // Float rounding in the running sums can leave values slightly outside 0 to 255, which must
    // not reach the cast.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[cell(y, x, stride)] = static_cast<unsigned char>(std::clamp(data[cell(y, x, width)], 0.0f, 255.0f));
    cairo_surface_mark_dirty(shadow_.get());
}

void ShadowBackingView::paintShadow(cairo_t* cr) const {
    // Before the first layout there is no surface to draw.
    if (!shadow_) return;
    cairo_set_source_rgba(cr, 0, 0, 0, ToastAppearance::ShadowBackingView::shadowAlpha);
    cairo_mask_surface(cr, shadow_.get(), 0, 0);
}

void ShadowBackingView::paint(cairo_t* cr, Look look) const {
    paintShadow(cr);
    roundedRectPath(cr, cardRect_, ToastAppearance::SolidCardView::cornerRadius);
    setColour(cr, toastCardFill(look));
    cairo_fill(cr);
}

namespace SolidCardViewPaint {

void paintFill(cairo_t* cr, const Rect& cardRect, Look look) {
    roundedRectPath(cr, cardRect, ToastAppearance::SolidCardView::cornerRadius);
    setColour(cr, toastCardFill(look));
    cairo_fill(cr);
}

void paintCornersAndBorder(cairo_t* cr, const Rect& cardRect, Look look, const ShadowBackingView& shadow) {
    cairo_save(cr);
    // The four corner pieces between the card's rectangle and its curve.
    cairo_rectangle(cr, cardRect.x, cardRect.y, cardRect.width, cardRect.height);
    roundedRectPath(cr, cardRect, ToastAppearance::SolidCardView::cornerRadius);
    // With the even-odd rule, points inside both the rectangle and the curve count twice and drop
    // out, so the clip keeps the corners alone.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr);
    // The corners are emptied first, or the shadow would only darken the page's pixels. OVER has
    // to return before the shadow is drawn, because CLEAR erases whatever the source is.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    shadow.paintShadow(cr);
    // Restoring drops the clip; the border would otherwise show in the corners only.
    cairo_restore(cr);
    paintBorder(cr, cardRect, look);
}

void paintBorder(cairo_t* cr, const Rect& cardRect, Look look) {
    // A stroke lies half on each side of its path. For a card at x 20 the path runs at 20.5, so a
    // line one pixel wide fills 20 to 21 and stays inside the card. The radius shrinks by the same
    // half to keep the curves concentric.
    Rect inset{cardRect.x + 0.5, cardRect.y + 0.5, cardRect.width - 1, cardRect.height - 1};
    roundedRectPath(cr, inset, ToastAppearance::SolidCardView::cornerRadius - 0.5);
    setColour(cr, look == Look::dark ? ToastAppearance::SolidCardView::darkBorder
                                     : ToastAppearance::SolidCardView::lightBorder);
    cairo_set_line_width(cr, ToastAppearance::SolidCardView::borderWidth);
    cairo_stroke(cr);
}

}  // namespace SolidCardViewPaint

CairoPtr<cairo_region_t> cardShapeRegion(const Rect& cardRect) {
    // The mask starts at the panel's origin, not at the card, so the region comes out in the same
    // coordinates as cardRect.
    int width = static_cast<int>(std::ceil(cardRect.maxX()));
    int height = static_cast<int>(std::ceil(cardRect.maxY()));
    CairoPtr<cairo_surface_t> mask(cairo_image_surface_create(CAIRO_FORMAT_A1, width, height));
    {
        CairoPtr<cairo_t> cr(cairo_create(mask.get()));
        // Without antialiasing each pixel is fully in or out, which is all that a one-bit mask can
        // hold.
        cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
        roundedRectPath(cr.get(), cardRect, ToastAppearance::SolidCardView::cornerRadius);
        cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
        cairo_fill(cr.get());
    }
    return CairoPtr<cairo_region_t>(gdk_cairo_region_create_from_surface(mask.get()));
}

}  // namespace torvane::gtk
