#pragma once
// The toast's window on GTK: an undecorated, transparent, always-on-top panel
// without a taskbar entry, which does not activate the program on showing but
// lets the page take the keyboard. It holds the halo, the shadow plate and the
// card with the web view; only the card takes clicks.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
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
    void setFrame(const ToastGeometry::Rect& frame) override;
    void orderFrontTransparent() override;
    void fadeIn() override;
    void fadeOut(std::function<void()> done) override;
    void orderOut() override;

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    ToastAppearance::Look look() const { return appearance_.look(); }

private:
    enum class Fade { none, in, out };
    static gboolean drawBelow(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean drawAbove(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean fadeStep(gpointer self);
    void applyLook();
    void startFade(Fade fade);
    void finishFadeOut();

    GtkWidget* window_ = nullptr;  // owned: destroyed with the panel
    GtkWidget* halo_ = nullptr;
    GtkWidget* webView_ = nullptr;
    ToastGeometry::Size cardSize_ = ToastGeometry::initialCardSize;
    ToastGeometry::Rect cardRect_;
    ShadowBackingView shadowView_;
    ToastAppearanceMonitor appearance_;
    std::chrono::milliseconds fadeDuration_;
    Fade fade_ = Fade::none;
    double fadeFrom_ = 0;
    gint64 fadeStart_ = 0;
    GRefPtr<GSource> fadeSource_;  // while a fade runs
    std::vector<std::function<void()>> fadeOutDone_;
};

// Visible frames of the display's monitors, bottom-left origin over all of them.
std::optional<ToastGeometry::Rect> visibleFrameOfMonitor(GdkDisplay* display, GdkMonitor* monitor);

}  // namespace torvane::gtk
