#pragma once
// The toast's window on GTK: an undecorated, always-on-top panel without a
// taskbar entry, which does not activate the program on showing but lets the
// page take the keyboard. Where the screen is composited it is translucent and
// holds the halo with the card's shadow around the card; elsewhere it is the
// card alone, cut to the card's shape, since an uncomposited screen shows a
// transparent halo as black. It follows the screen's compositing while shown.
// Only the card takes clicks. It tells when the desktop has put the card's
// first frame on the screen: a compositor that paces frames reports it (frame
// timings on X11, presentation feedback on Wayland); elsewhere the first
// drawing after mapping is what the screen shows.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/GRef.h"
#include "toast/ToastPlatform.h"
#include "toast/gtk/ToastAppearanceMonitor.h"
#include "toast/gtk/ToastCardViews.h"

namespace torvane::gtk {

class KeyablePanel final : public ToastPanel {
public:
    // Fade length; tests may shorten it.
    explicit KeyablePanel(GtkWidget* webView, std::chrono::milliseconds fadeDuration = std::chrono::milliseconds(350));
    ~KeyablePanel() override;

    std::optional<ToastGeometry::Rect> visibleFrameForShowing() override;
    std::optional<ToastGeometry::Rect> visibleFrameOfPanelScreen() override;
    void layoutCard(ToastGeometry::Size cardSize) override;
    void place(const ToastGeometry::Rect& visibleFrame, ToastGeometry::Size cardSize) override;
    void orderFrontTransparent() override;
    void fadeIn() override;
    void fadeOut(std::function<void()> done) override;
    void orderOut() override;

    // Gives the card the keyboard (the user asked for it with the focus key):
    // the page's controls then work with Tab, Space and Enter.
    void takeKeyboard(guint32 eventTime);
    // The name screen readers announce with the card: the page's title.
    void setAccessibleName(const std::string& name);

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    ToastAppearance::Look look() const { return appearance_.look(); }
    // Whether the halo is drawn (the screen is composited).
    bool hasHalo() const { return composited_; }
    // The card inside the window, top-left origin.
    ToastGeometry::Rect cardRect() const { return cardRect_; }

private:
    enum class Fade { none, in, out };
    static void titleChanged(GObject* webView, GParamSpec*, gpointer self);
    static gboolean drawBelow(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean drawAbove(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean fadeStep(gpointer self);
    static void compositedChanged(GdkScreen*, gpointer self);
    static gboolean configured(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean checkPresentation(gpointer self);
    static GdkFilterReturn filterFrameMessages(GdkXEvent* event, GdkEvent*, gpointer self);
    bool awaitingFirstFrame() const;
    void watchFirstFrame();
    void firstFramePresented();
    void stopWatchingFirstFrame();
    void applyLayout(const ToastGeometry::PanelLayout& layout);
    void moveResize(const ToastGeometry::Rect& frame);
    void applyLook();
    void startFade(Fade fade);
    void finishFadeOut();

    GtkWidget* window_ = nullptr;  // owned: destroyed with the panel
    GtkWidget* halo_ = nullptr;
    GtkWidget* webView_ = nullptr;
    bool composited_ = false;
    ToastGeometry::Size cardSize_ = ToastGeometry::initialCardSize;
    ToastGeometry::Rect cardRect_;
    // The monitor chosen for showing, kept for the toast's life: the window's
    // own position says nothing while a window manager reparents it.
    GRefPtr<GdkMonitor> monitor_;
    std::optional<ToastGeometry::Rect> visibleFrame_;  // of the last placement
    // The window's frame last asked for (top-left origin), and whether the
    // window manager has been asked once more after granting something else.
    std::optional<GdkRectangle> requested_;
    bool askedAgain_ = false;
    ShadowBackingView shadowView_;
    ToastAppearanceMonitor appearance_;
    std::chrono::milliseconds fadeDuration_;
    Fade fade_ = Fade::none;
    double fadeFrom_ = 0;
    gint64 fadeStart_ = 0;
    GRefPtr<GSource> fadeSource_;  // while a fade runs
    // From mapping until the first frame is on the screen.
    enum class FirstFrame { notShown, waitingForDrawing, waitingForCompositor, presented };
    FirstFrame firstFrame_ = FirstFrame::notShown;
    gint64 frameCounterAtMap_ = 0;
    GRefPtr<GSource> presentationPoll_;    // native Wayland: frame timings read while waiting
    GdkWindow* filteredWindow_ = nullptr;  // X11: the window whose frame messages are read
    // A layout asked for while waiting, applied once the first frame is on the screen.
    bool layoutDeferred_ = false;
    bool drawnSinceMap_ = false;
    bool compositorPresented_ = false;
    std::vector<std::function<void()>> fadeOutDone_;
};

}  // namespace torvane::gtk
