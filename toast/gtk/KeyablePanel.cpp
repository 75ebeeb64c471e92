#include "toast/gtk/KeyablePanel.h"

#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cmath>

#include "toast/gtk/MonitorWorkArea.h"

namespace torvane::gtk {

using ToastGeometry::PanelLayout;
using ToastGeometry::Rect;
using ToastGeometry::Size;

namespace {

int whole(double value) { return static_cast<int>(std::lround(value)); }

double haloFor(bool composited) { return composited ? ToastGeometry::haloMargin : 0; }

// The layout before any placement: the halo all round the card.
PanelLayout unplacedLayout(Size cardSize, double halo) {
    return PanelLayout{Rect{0, 0, cardSize.width + 2 * halo, cardSize.height + 2 * halo},
                       Rect{halo, halo, cardSize.width, cardSize.height}};
}

// How often the first frame's arrival is checked while it is awaited (a few
// seconds at most).
constexpr guint presentationPollMilliseconds = 20;

bool isKnownMonitor(GdkDisplay* display, GdkMonitor* monitor) {
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        if (gdk_display_get_monitor(display, i) == monitor) return true;
    }
    return false;
}

}  // namespace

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
    // The position is the program's to choose: window managers that place
    // utility windows themselves (mutter) leave one alone that says so, at
    // every later update of the size hints too.
    GdkGeometry noLimits{};
    gtk_window_set_geometry_hints(window, nullptr, &noLimits, GDK_HINT_USER_POS);
    // Showing the toast must not take the keyboard from the user's program;
    // the page may still take it when the user clicks into the card.
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_widget_set_app_paintable(window_, TRUE);
    // Screen readers announce a notification when it shows, without moving
    // the user's focus to it.
    AtkObject* accessible = gtk_widget_get_accessible(window_);
    atk_object_set_role(accessible, ATK_ROLE_NOTIFICATION);
    atk_object_set_name(accessible, "Torvane Desktop");
    // The translucent visual either way: it costs nothing where the window is
    // the opaque card alone, and the window need not be made again when a
    // compositor starts or stops while the card is shown.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    composited_ = gdk_screen_is_composited(screen);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(compositedChanged), this);

    halo_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), halo_);
    gtk_fixed_put(GTK_FIXED(halo_), webView_, 0, 0);
    g_signal_connect(window_, "draw", G_CALLBACK(drawBelow), this);
    g_signal_connect_after(window_, "draw", G_CALLBACK(drawAbove), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(configured), this);
    if (WEBKIT_IS_WEB_VIEW(webView_)) g_signal_connect(webView_, "notify::title", G_CALLBACK(titleChanged), this);
    appearance_.onChange = [this] { applyLook(); };
    applyLook();
    gtk_widget_show(halo_);
    gtk_widget_show(webView_);
    layoutCard(cardSize_);
}

KeyablePanel::~KeyablePanel() {
    stopWatchingFirstFrame();
    if (fadeSource_) g_source_destroy(fadeSource_.get());
    appearance_.onChange = nullptr;
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window_), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(webView_, this);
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
    monitor_ = GRefPtr<GdkMonitor>::retain(gdk_display_get_monitor(display, int(*chosen)));
    return visibleFrameOfMonitor(display, monitor_.get());
}

std::optional<Rect> KeyablePanel::visibleFrameOfPanelScreen() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (!display || gdk_display_get_n_monitors(display) == 0) return std::nullopt;
    GdkMonitor* monitor = monitor_ && isKnownMonitor(display, monitor_.get()) ? monitor_.get() : nullptr;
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
    if (awaitingFirstFrame()) {
        layoutDeferred_ = true;
        return;
    }
    applyLayout(unplacedLayout(cardSize, haloFor(composited_)));
}

void KeyablePanel::place(const Rect& visibleFrame, Size cardSize) {
    cardSize_ = cardSize;
    visibleFrame_ = visibleFrame;
    if (awaitingFirstFrame()) {
        layoutDeferred_ = true;
        return;
    }
    PanelLayout layout = ToastGeometry::panelLayout(visibleFrame, cardSize, haloFor(composited_));
    applyLayout(layout);
    moveResize(layout.frame);
}

void KeyablePanel::applyLayout(const PanelLayout& layout) {
    // The panel's own drawing is top-left.
    cardRect_ = ToastGeometry::flipped(layout.card, layout.frame.height);
    Size panel{layout.frame.width, layout.frame.height};
    if (composited_) shadowView_.layout(cardRect_, panel);
    gtk_fixed_move(GTK_FIXED(halo_), webView_, whole(cardRect_.x), whole(cardRect_.y));
    gtk_widget_set_size_request(webView_, whole(cardRect_.width), whole(cardRect_.height));
    gtk_widget_set_size_request(halo_, whole(panel.width), whole(panel.height));
    gtk_window_resize(GTK_WINDOW(window_), whole(panel.width), whole(panel.height));
    // Clicks outside the card go to the windows below.
    cairo_rectangle_int_t card{whole(cardRect_.x), whole(cardRect_.y), whole(cardRect_.width), whole(cardRect_.height)};
    CairoPtr<cairo_region_t> region(cairo_region_create_rectangle(&card));
    gtk_widget_input_shape_combine_region(window_, region.get());
    // Without a compositor the window is cut to the card's curve; with one,
    // the transparent halo and corners show what lies below.
    if (composited_) {
        gtk_widget_shape_combine_region(window_, nullptr);
    } else {
        gtk_widget_shape_combine_region(window_, cardShapeRegion(cardRect_).get());
    }
    gtk_widget_queue_draw(window_);
}

void KeyablePanel::moveResize(const Rect& frame) {
    GdkDisplay* display = gtk_widget_get_display(window_);
    Rect topLeft = ToastGeometry::flipped(frame, display ? spaceHeight(display) : frame.maxY());
    GdkRectangle wanted{whole(topLeft.x), whole(topLeft.y), whole(frame.width), whole(frame.height)};
    requested_ = wanted;
    askedAgain_ = false;
    // GTK moves a shown window at once but resizes it later; the card's bottom
    // edge would jump for a moment. One request does both.
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    if (gdkWindow && gtk_widget_get_mapped(window_)) {
        gdk_window_move_resize(gdkWindow, wanted.x, wanted.y, wanted.width, wanted.height);
    }
    gtk_window_move(GTK_WINDOW(window_), wanted.x, wanted.y);
    gtk_window_resize(GTK_WINDOW(window_), wanted.width, wanted.height);
}

gboolean KeyablePanel::configured(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<KeyablePanel*>(data);
    if (!self->requested_ || !gtk_widget_get_mapped(self->window_)) return FALSE;
    const GdkRectangle& wanted = *self->requested_;
    bool placed = event->x == wanted.x && event->y == wanted.y;
    bool sized = event->width == wanted.width && event->height == wanted.height;
    // A window manager may grant the size but another place (some apply only
    // one half of a move and resize); ask once more.
    if (sized && !placed && !self->askedAgain_) {
        self->askedAgain_ = true;
        gdk_window_move_resize(gtk_widget_get_window(self->window_), wanted.x, wanted.y, wanted.width, wanted.height);
    }
    return FALSE;
}

void KeyablePanel::compositedChanged(GdkScreen* screen, gpointer data) {
    auto* self = static_cast<KeyablePanel*>(data);
    bool composited = gdk_screen_is_composited(screen);
    if (composited == self->composited_) return;
    self->composited_ = composited;
    if (self->visibleFrame_) {
        self->place(*self->visibleFrame_, self->cardSize_);
    } else {
        self->layoutCard(self->cardSize_);
    }
}

void KeyablePanel::orderFrontTransparent() {
    gtk_widget_set_opacity(window_, 0);
    // A window mapped for the first time goes on top of its layer, and this
    // one is kept above: no raise request, which a window manager preventing
    // focus stealing (KWin) answers by marking the window as demanding
    // attention when it comes from a program other than the active one.
    gtk_widget_show(window_);
    gtk_window_set_focus(GTK_WINDOW(window_), webView_);
    watchFirstFrame();
}

bool KeyablePanel::awaitingFirstFrame() const {
    return firstFrame_ == FirstFrame::waitingForDrawing || firstFrame_ == FirstFrame::waitingForCompositor;
}

void KeyablePanel::watchFirstFrame() {
    stopWatchingFirstFrame();
    drawnSinceMap_ = false;
    compositorPresented_ = false;
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    firstFrame_ = FirstFrame::waitingForDrawing;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        // A compositing manager that paces clients' frames (mutter, KWin)
        // sends the frame's timings once the frame is on the screen; under
        // XWayland nothing else says whether the window was let through.
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (gdk_screen_is_composited(screen) &&
            gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_FRAME_DRAWN"))) {
            firstFrame_ = FirstFrame::waitingForCompositor;
            gdk_window_add_filter(gdkWindow, filterFrameMessages, this);
            filteredWindow_ = gdkWindow;
        }
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // Frame timings complete when the compositor reports the frame shown.
        firstFrame_ = FirstFrame::waitingForCompositor;
        frameCounterAtMap_ = gdk_frame_clock_get_frame_counter(gdk_window_get_frame_clock(gdkWindow));
    }
#endif
    // Elsewhere (no compositor, or one that does not pace frames) what the
    // window draws after mapping is what the screen shows.
    gtk_widget_queue_draw(window_);
    presentationPoll_ = adoptGRef(g_timeout_source_new(presentationPollMilliseconds));
    g_source_set_callback(presentationPoll_.get(), checkPresentation, this, nullptr);
    g_source_attach(presentationPoll_.get(), nullptr);
}

void KeyablePanel::stopWatchingFirstFrame() {
    if (presentationPoll_) g_source_destroy(presentationPoll_.get());
    presentationPoll_.reset();
    if (filteredWindow_) gdk_window_remove_filter(filteredWindow_, filterFrameMessages, this);
    filteredWindow_ = nullptr;
}

GdkFilterReturn KeyablePanel::filterFrameMessages(GdkXEvent* xevent, GdkEvent*, gpointer data) {
#ifdef GDK_WINDOWING_X11
    auto* self = static_cast<KeyablePanel*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type == ClientMessage &&
        event->xclient.message_type ==
            gdk_x11_get_xatom_by_name_for_display(gtk_widget_get_display(self->window_), "_NET_WM_FRAME_TIMINGS")) {
        self->compositorPresented_ = true;
    }
#else
    (void)xevent;
    (void)data;
#endif
    return GDK_FILTER_CONTINUE;
}

gboolean KeyablePanel::checkPresentation(gpointer data) {
    auto* self = static_cast<KeyablePanel*>(data);
    bool presented = false;
    if (self->firstFrame_ == FirstFrame::waitingForDrawing) {
        presented = self->drawnSinceMap_;
    } else if (self->filteredWindow_) {
        presented = self->compositorPresented_;
    } else if (GdkWindow* gdkWindow = gtk_widget_get_window(self->window_)) {
        GdkFrameClock* clock = gdk_window_get_frame_clock(gdkWindow);
        gint64 last = gdk_frame_clock_get_frame_counter(clock);
        for (gint64 frame = std::max(gdk_frame_clock_get_history_start(clock), self->frameCounterAtMap_ + 1);
             frame <= last && !presented; ++frame) {
            GdkFrameTimings* timings = gdk_frame_clock_get_timings(clock, frame);
            presented = timings && gdk_frame_timings_get_complete(timings);
        }
    }
    if (!presented) return G_SOURCE_CONTINUE;
    self->presentationPoll_.reset();  // this source ends with the return below
    self->firstFramePresented();
    return G_SOURCE_REMOVE;
}

void KeyablePanel::firstFramePresented() {
    stopWatchingFirstFrame();
    firstFrame_ = FirstFrame::presented;
    if (layoutDeferred_) {
        layoutDeferred_ = false;
        if (visibleFrame_) {
            place(*visibleFrame_, cardSize_);
        } else {
            layoutCard(cardSize_);
        }
    }
    if (onFirstFramePresented) onFirstFramePresented();
}

void KeyablePanel::takeKeyboard(guint32 eventTime) {
    if (!gtk_widget_get_mapped(window_)) return;
    gtk_window_present_with_time(GTK_WINDOW(window_), eventTime);
    gtk_widget_grab_focus(webView_);
}

void KeyablePanel::setAccessibleName(const std::string& name) {
    atk_object_set_name(gtk_widget_get_accessible(window_), name.empty() ? "Torvane Desktop" : name.c_str());
}

void KeyablePanel::titleChanged(GObject* webView, GParamSpec*, gpointer self) {
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(webView));
    static_cast<KeyablePanel*>(self)->setAccessibleName(title ? title : "");
}

void KeyablePanel::fadeIn() { startFade(Fade::in); }

void KeyablePanel::fadeOut(std::function<void()> done) {
    fadeOutDone_.push_back(std::move(done));
    if (fade_ != Fade::out) startFade(Fade::out);
}

void KeyablePanel::orderOut() {
    stopWatchingFirstFrame();
    firstFrame_ = FirstFrame::notShown;
    gtk_widget_hide(window_);
}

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
    if (gtk_widget_get_mapped(self->window_)) self->drawnSinceMap_ = true;
    auto look = self->appearance_.look();
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (self->composited_) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
        // The window is the card: no pixel may be transparent, as nothing
        // would blend it with what lies below.
        auto fill = ToastAppearance::toastCardFill(look);
        cairo_set_source_rgba(cr, fill.red, fill.green, fill.blue, 1);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    if (self->composited_) self->shadowView_.paint(cr, look);
    SolidCardViewPaint::paintFill(cr, self->cardRect_, look);
    return FALSE;
}

gboolean KeyablePanel::drawAbove(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<KeyablePanel*>(data);
    if (self->composited_) {
        SolidCardViewPaint::paintCornersAndBorder(cr, self->cardRect_, self->appearance_.look(), self->shadowView_);
    } else {
        SolidCardViewPaint::paintBorder(cr, self->cardRect_, self->appearance_.look());
    }
    return FALSE;
}

}  // namespace torvane::gtk
