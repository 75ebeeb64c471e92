#pragma once
// Follows the desktop's light or dark look: GTK's settings and the desktop
// portal's colour scheme, read once and then on every change.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/gtk/GRef.h"
#include "toast/ToastAppearance.h"

namespace torvane::gtk {

class ToastAppearanceMonitor {
public:
    ToastAppearanceMonitor();
    ~ToastAppearanceMonitor();
    ToastAppearanceMonitor(const ToastAppearanceMonitor&) = delete;
    ToastAppearanceMonitor& operator=(const ToastAppearanceMonitor&) = delete;

    ToastAppearance::Look look() const;
    // Called on the main thread after the look may have changed.
    std::function<void()> onChange;

private:
    static void settingChanged(GObject*, GParamSpec*, gpointer self);
    static void portalSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                             gpointer self);
    static void portalReply(GObject* source, GAsyncResult* result, gpointer self);
    void setPortalScheme(GVariant* value);
    void changed();

    GRefPtr<GtkSettings> settings_;
    GRefPtr<GDBusConnection> bus_;
    GRefPtr<GCancellable> cancellable_;
    guint subscription_ = 0;
    std::optional<std::uint32_t> portalScheme_;
    // GTK's own setting before the portal's preference was passed on to it.
    std::optional<bool> originalPreferDark_;
};

}  // namespace torvane::gtk
