#include "toast/gtk/KeyablePanel.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

namespace torvane::gtk {

using ToastGeometry::Rect;
using ToastGeometry::Size;

namespace {

Rect rectOf(const GdkRectangle& r) { return Rect{double(r.x), double(r.y), double(r.width), double(r.height)}; }

// Height of the space all monitors share, for flipping to the bottom-left origin.
double spaceHeight(GdkDisplay* display) {
    double bottom = 0;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkRectangle geometry;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
        bottom = std::max(bottom, double(geometry.y + geometry.height));
    }
    return bottom;
}

int whole(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

std::optional<Rect> visibleFrameOfMonitor(GdkDisplay* display, GdkMonitor* monitor) {
    if (!display || !monitor) return std::nullopt;
    GdkRectangle workarea;
    gdk_monitor_get_workarea(monitor, &workarea);
    return ToastGeometry::flipped(rectOf(workarea), spaceHeight(display));
}

KeyablePanel::KeyablePanel(GtkWidget* webView, std::chrono::milliseconds fadeDuration)
    : webView_(webView), fadeDuration_(fadeDuration) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, "Torvane Desktop");
    gtk_window_set_decorated(window, FALSE);
    // Resizable so that gtk_window_resize sets the exact size when the card shrinks;
    // undecorated, so the user has nothing to resize it with.
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    // Showing the toast must not take the keyboard from the user's program;
    // the page may still take it when the user clicks into the card.
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_widget_set_app_paintable(window_, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
        gtk_widget_set_visual(window_, rgba);
    }

    halo_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), halo_);
    gtk_fixed_put(GTK_FIXED(halo_), webView_, whole(ToastGeometry::haloMargin), whole(ToastGeometry::haloMargin));
    g_signal_connect(window_, "draw", G_CALLBACK(drawBelow), this);
    g_signal_connect_after(window_, "draw", G_CALLBACK(drawAbove), this);
    appearance_.onChange = [this] { applyLook(); };
    applyLook();
    gtk_widget_show(halo_);
    gtk_widget_show(webView_);
    layoutCard(cardSize_);
}

KeyablePanel::~KeyablePanel() {
    if (fadeSource_) g_source_destroy(fadeSource_.get());
    appearance_.onChange = nullptr;
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
}

std::optional<Rect> KeyablePanel::visibleFrameForShowing() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    int count = display ? gdk_display_get_n_monitors(display) : 0;
    std::vector<Rect> frames;
    std::optional<size_t> primary;
    GdkMonitor* primaryMonitor = count > 0 ? gdk_display_get_primary_monitor(display) : nullptr;
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        frames.push_back(rectOf(geometry));
        if (monitor == primaryMonitor) primary = size_t(i);
    }
    std::optional<std::pair<double, double>> pointerAt;
    if (GdkSeat* seat = count > 0 ? gdk_display_get_default_seat(display) : nullptr) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            pointerAt = std::make_pair(double(x), double(y));
        }
    }
    // Top-left frames and pointer alike: the choice needs no flipping.
    auto chosen = ToastGeometry::screenForPointer(frames, primary, pointerAt);
    if (!chosen) return std::nullopt;
    return visibleFrameOfMonitor(display, gdk_display_get_monitor(display, int(*chosen)));
}

std::optional<Rect> KeyablePanel::visibleFrameOfPanelScreen() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (!display || gdk_display_get_n_monitors(display) == 0) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdkWindow = gtk_widget_get_window(window_); gdkWindow && gtk_widget_get_visible(window_)) {
        monitor = gdk_display_get_monitor_at_window(display, gdkWindow);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    return visibleFrameOfMonitor(display, monitor);
}

void KeyablePanel::applyLook() {
    // WebKit copies its pixels over whatever lies under it when it renders
    // without compositing, so the card's fill shows through a transparent page
    // only as the web view's own background.
    auto fill = ToastAppearance::toastCardFill(appearance_.look());
    GdkRGBA background{fill.red, fill.green, fill.blue, fill.alpha};
    if (WEBKIT_IS_WEB_VIEW(webView_)) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(webView_), &background);
    gtk_widget_queue_draw(window_);
}

void KeyablePanel::layoutCard(Size cardSize) {
    cardSize_ = cardSize;
    // The panel's own drawing is top-left; the card sits at (70, 70) either way.
    cardRect_ = ToastGeometry::cardFrame(cardSize);
    Size panel{cardSize.width + 2 * ToastGeometry::haloMargin, cardSize.height + 2 * ToastGeometry::haloMargin};
    shadowView_.layout(cardRect_, panel);
    gtk_widget_set_size_request(webView_, whole(cardSize.width), whole(cardSize.height));
    gtk_widget_set_size_request(halo_, whole(panel.width), whole(panel.height));
    gtk_window_resize(GTK_WINDOW(window_), whole(panel.width), whole(panel.height));
    // Clicks outside the card go to the windows below.
    cairo_rectangle_int_t card{whole(cardRect_.x), whole(cardRect_.y), whole(cardRect_.width), whole(cardRect_.height)};
    CairoPtr<cairo_region_t> region(cairo_region_create_rectangle(&card));
    gtk_widget_input_shape_combine_region(window_, region.get());
    gtk_widget_queue_draw(window_);
}

void KeyablePanel::setFrame(const Rect& frame) {
    GdkDisplay* display = gtk_widget_get_display(window_);
    Rect topLeft = ToastGeometry::flipped(frame, display ? spaceHeight(display) : frame.maxY());
    int x = whole(topLeft.x), y = whole(topLeft.y), width = whole(frame.width), height = whole(frame.height);
    // GTK moves a shown window at once but resizes it later; the card's bottom
    // edge would jump for a moment. One request does both.
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    if (gdkWindow && gtk_widget_get_mapped(window_)) gdk_window_move_resize(gdkWindow, x, y, width, height);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void KeyablePanel::orderFrontTransparent() {
    gtk_widget_set_opacity(window_, 0);
    gtk_widget_show(window_);
    if (GdkWindow* gdkWindow = gtk_widget_get_window(window_)) gdk_window_raise(gdkWindow);
    gtk_window_set_focus(GTK_WINDOW(window_), webView_);
}

void KeyablePanel::fadeIn() { startFade(Fade::in); }

void KeyablePanel::fadeOut(std::function<void()> done) {
    fadeOutDone_.push_back(std::move(done));
    if (fade_ != Fade::out) startFade(Fade::out);
}

void KeyablePanel::orderOut() { gtk_widget_hide(window_); }

void KeyablePanel::startFade(Fade fade) {
    fade_ = fade;
    fadeFrom_ = gtk_widget_get_opacity(window_);
    fadeStart_ = g_get_monotonic_time();
    if (!fadeSource_) {
        fadeSource_ = adoptGRef(g_timeout_source_new(16));
        g_source_set_callback(fadeSource_.get(), fadeStep, this, nullptr);
        g_source_attach(fadeSource_.get(), nullptr);
    }
}

gboolean KeyablePanel::fadeStep(gpointer data) {
    auto* self = static_cast<KeyablePanel*>(data);
    double length = std::max<double>(1, double(self->fadeDuration_.count()) * 1000);
    double t = std::clamp(double(g_get_monotonic_time() - self->fadeStart_) / length, 0.0, 1.0);
    bool in = self->fade_ == Fade::in;
    // Ease out when appearing, ease in when leaving.
    double eased = in ? 1 - (1 - t) * (1 - t) : t * t;
    double target = in ? 1 : 0;
    gtk_widget_set_opacity(self->window_, self->fadeFrom_ + (target - self->fadeFrom_) * eased);
    if (t < 1) return G_SOURCE_CONTINUE;
    self->fadeSource_.reset();
    Fade finished = self->fade_;
    self->fade_ = Fade::none;
    if (finished == Fade::out) self->finishFadeOut();
    return G_SOURCE_REMOVE;
}

void KeyablePanel::finishFadeOut() {
    auto pending = std::move(fadeOutDone_);
    fadeOutDone_.clear();
    // The first completion ends the toast, which may end the process.
    for (auto& done : pending) done();
}

gboolean KeyablePanel::drawBelow(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<KeyablePanel*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    auto look = self->appearance_.look();
    self->shadowView_.paint(cr, look);
    SolidCardViewPaint::paintFill(cr, self->cardRect_, look);
    return FALSE;
}

gboolean KeyablePanel::drawAbove(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<KeyablePanel*>(data);
    SolidCardViewPaint::paintCornersAndBorder(cr, self->cardRect_, self->appearance_.look(), self->shadowView_);
    return FALSE;
}

}  // namespace torvane::gtk
