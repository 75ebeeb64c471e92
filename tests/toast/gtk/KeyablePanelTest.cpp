#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/CairoRef.h"
#include "tests/support/Eventually.h"
#include "toast/gtk/KeyablePanel.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace torvane::gtk {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until the condition holds or the bound passes.
template <typename Condition>
bool iterateUntil(Condition&& condition, std::chrono::milliseconds bound = 20s) {
    return torvane::testing::pollUntil(condition, bound, [] {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    });
}

class KeyablePanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        // The test runs name the screen they give: with a compositing manager
        // (the halo) or without (the card alone). Both must run.
        if (const char* composited = std::getenv("TORVANE_TEST_COMPOSITED")) {
            bool expected = std::string(composited) == "1";
            ASSERT_TRUE(
                iterateUntil([&] { return bool(gdk_screen_is_composited(gdk_screen_get_default())) == expected; }, 10s))
                << "the screen's compositing is not as the test run says";
        }
        // Any widget stands in for the web view; the panel only places it.
        content = gtk_drawing_area_new();
        panel = std::make_unique<KeyablePanel>(content, 40ms);
    }
    void TearDown() override { panel.reset(); }

    GtkWidget* content = nullptr;
    std::unique_ptr<KeyablePanel> panel;
};

TEST_F(KeyablePanelTest, FadesInAndOutAndEveryWaiterHearsTheEndOnce) {
    panel->orderFrontTransparent();
    GtkWidget* window = GTK_WIDGET(panel->window());
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_EQ(gtk_widget_get_opacity(window), 0.0);
    panel->fadeIn();
    EXPECT_TRUE(iterateUntil([&] { return gtk_widget_get_opacity(window) == 1.0; }));

    std::vector<int> done;
    panel->fadeOut([&] { done.push_back(1); });
    panel->fadeOut([&] { done.push_back(2); });  // a second fade during the first
    EXPECT_TRUE(iterateUntil([&] { return !done.empty(); }));
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    EXPECT_EQ(gtk_widget_get_opacity(window), 0.0);
    panel->orderOut();
    EXPECT_FALSE(gtk_widget_get_visible(window));
}

// Without a compositor that paces frames, the first drawing after mapping is
// the first frame on the screen; a layout asked for before it waits for it.
TEST_F(KeyablePanelTest, TellsWhenTheFirstFrameIsOnTheScreenAndLaysOutAfterIt) {
    int presented = 0;
    panel->onFirstFramePresented = [&] { ++presented; };
    auto visible = panel->visibleFrameForShowing();
    ASSERT_TRUE(visible.has_value());
    panel->place(*visible, ToastGeometry::Size{525, 250});
    panel->orderFrontTransparent();
    panel->layoutCard(ToastGeometry::Size{525, 400});
    EXPECT_EQ(panel->cardRect().height, 250) << "laid out before the first frame";
    ASSERT_TRUE(iterateUntil([&] { return presented == 1; }));
    EXPECT_EQ(panel->cardRect().height, 400) << "the waiting layout follows the first frame";
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(presented, 1);
}

TEST_F(KeyablePanelTest, PlacesTheCardInTheToolkitsTopLeftCoordinates) {
    auto visible = panel->visibleFrameForShowing();
    ASSERT_TRUE(visible.has_value());
    ToastGeometry::Size card{525, 250};
    panel->layoutCard(card);
    panel->place(*visible, card);
    panel->orderFrontTransparent();
    GtkWindow* window = panel->window();
    GdkDisplay* display = gdk_display_get_default();
    GdkRectangle workarea;
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                      : gdk_display_get_monitor(display, 0),
                             &workarea);
    // The card's bottom-right corner sits 16 points inside the work area's,
    // and the window stays inside the work area.
    const int cardRight = workarea.x + workarea.width - 16, cardBottom = workarea.y + workarea.height - 16;
    int x = 0, y = 0, width = 0, height = 0;
    bool placed = iterateUntil([&] {
        gtk_window_get_position(window, &x, &y);
        gtk_window_get_size(window, &width, &height);
        auto inside = panel->cardRect();
        return x + int(inside.maxX()) == cardRight && y + int(inside.maxY()) == cardBottom && inside.width == 525 &&
               inside.height == 250;
    });
    EXPECT_TRUE(placed) << x << "," << y << " " << width << "x" << height;
    EXPECT_LE(x + width, workarea.x + workarea.width);
    EXPECT_LE(y + height, workarea.y + workarea.height);
    // Without a compositor (this display has none) the window is the card.
    if (!panel->hasHalo()) {
        EXPECT_TRUE(width == 525 && height == 250) << width << "x" << height;
    }
}

struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

// What the panel draws at a point (its own coordinates).
Rgba pixelAt(GtkWidget* window, int x, int y) {
    int width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
    CairoPtr<cairo_surface_t> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    {
        CairoPtr<cairo_t> cr(cairo_create(surface.get()));
        gtk_widget_draw(window, cr.get());
    }
    cairo_surface_flush(surface.get());
    auto* data = cairo_image_surface_get_data(surface.get());
    auto* pixel = data + y * cairo_image_surface_get_stride(surface.get()) + x * 4;  // premultiplied BGRA
    return Rgba{pixel[2], pixel[1], pixel[0], pixel[3]};
}

// The window's bounding shape (what the screen shows of it), in its own coordinates.
std::vector<XRectangle> boundingShape(GtkWidget* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    Display* xdisplay = GDK_WINDOW_XDISPLAY(gdkWindow);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(xdisplay, GDK_WINDOW_XID(gdkWindow), ShapeBounding, &count, &ordering);
    std::vector<XRectangle> shape(rects, rects + count);
    if (rects) XFree(rects);
    return shape;
}

bool shapeHolds(const std::vector<XRectangle>& shape, int x, int y) {
    for (const auto& r : shape) {
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
}

TEST_F(KeyablePanelTest, CardFollowsTheDesktopsLookAndOnlyTheCardIsOpaque) {
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
    int presented = 0;
    panel->onFirstFramePresented = [&] { ++presented; };
    panel->orderFrontTransparent();
    panel->fadeIn();
    GtkWidget* window = GTK_WIDGET(panel->window());
    const int halo = panel->hasHalo() ? 70 : 0;
    // GDK hands the window's shape to the X server when it first paints the
    // window; the fade's clock may end before that on a busy machine.
    ASSERT_TRUE(iterateUntil([&] {
        return presented == 1 && gtk_widget_get_allocated_width(window) == 525 + 2 * halo &&
               gtk_widget_get_opacity(window) == 1.0;
    }));
    auto card = panel->cardRect();
    EXPECT_EQ(card, (ToastGeometry::Rect{double(halo), double(halo), 525, 318}));
    const int centreX = halo + 525 / 2, centreY = halo + 318 / 2;

    EXPECT_EQ(panel->look(), ToastAppearance::Look::light);
    EXPECT_EQ(pixelAt(window, centreX, centreY), (Rgba{255, 255, 255, 255}));
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_EQ(panel->look(), ToastAppearance::Look::dark);
    Rgba dark = pixelAt(window, centreX, centreY);  // white level 0.16, rounded either way
    EXPECT_NEAR(dark.r, 41, 1);
    EXPECT_TRUE(dark.r == dark.g && dark.g == dark.b && dark.a == 255);
    if (halo) {
        // The halo is see-through away from the shadow, and the card's corner is cut.
        EXPECT_EQ(pixelAt(window, 2, 2).a, 0);
        EXPECT_LT(pixelAt(window, 71, 71).a, 255);
    } else {
        // No compositor: every pixel is opaque (none would show as black), and
        // the window itself is cut to the card's rounded corners.
        EXPECT_EQ(pixelAt(window, 1, 1).a, 255);
        auto shape = boundingShape(window);
        EXPECT_FALSE(shapeHolds(shape, 0, 0));
        EXPECT_FALSE(shapeHolds(shape, 524, 317));
        EXPECT_TRUE(shapeHolds(shape, 10, 10));
        EXPECT_TRUE(shapeHolds(shape, 262, 0));
        EXPECT_TRUE(shapeHolds(shape, 0, 159));
    }
    // The border: a faint white line on the dark card.
    Rgba edge = pixelAt(window, centreX, halo);
    EXPECT_GT(edge.r, 41);
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_EQ(pixelAt(window, centreX, centreY), (Rgba{255, 255, 255, 255}));
    // And a faint dark line on the light one.
    EXPECT_LT(pixelAt(window, centreX, halo).r, 255);
}

}  // namespace
}  // namespace torvane::gtk
