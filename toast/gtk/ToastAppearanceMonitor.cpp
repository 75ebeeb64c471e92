/*
 * Combines GTK's dark preference and theme name with the portal's colour scheme into one look, and
 * calls onChange when one of them may have changed. The constructor connects to GTK's settings,
 * subscribes to the portal's signal and asks for the current value without waiting. Signal and
 * reply both end in setPortalScheme, which stores the value, carries it over to GTK's setting and
 * reports. look() computes its answer afresh from the stored scheme and the live settings. The
 * callbacks hold a bare pointer to the object, so the destructor has to cancel or disconnect them.
 */
#include "toast/gtk/ToastAppearanceMonitor.h"

#include <string>

namespace torvane::gtk {
namespace {
constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* colorSchemeKey = "color-scheme";
}  // namespace

ToastAppearanceMonitor::ToastAppearanceMonitor()
    : settings_(GRefPtr<GtkSettings>::retain(gtk_settings_get_default())),
      cancellable_(adoptGRef(g_cancellable_new())) {
    if (settings_) {
        g_signal_connect(settings_.get(), "notify::gtk-application-prefer-dark-theme", G_CALLBACK(settingChanged),
                         this);
        g_signal_connect(settings_.get(), "notify::gtk-theme-name", G_CALLBACK(settingChanged), this);
    }
    // This waits for the bus connection. Without a session bus the GTK settings remain the only
    // source.
    bus_ = adoptGRef(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus_) return;
    // Subscribing before the Read call below means that a change made between the two is not
    // missed. The namespace filters on the signal's first argument.
    subscription_ =
        g_dbus_connection_signal_subscribe(bus_.get(), portalName, settingsInterface, "SettingChanged", portalPath,
                                           appearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE, portalSignal, this, nullptr);
    // No auto-start: a desktop without the portal simply has no preference there.
    g_dbus_connection_call(bus_.get(), portalName, portalPath, settingsInterface, "Read",
                           g_variant_new("(ss)", appearanceNamespace, colorSchemeKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, cancellable_.get(), portalReply, this);
}

ToastAppearanceMonitor::~ToastAppearanceMonitor() {
    // The reply callback can still run after the object is gone; cancelling makes its finish call
    // fail, and it returns before using the pointer.
    g_cancellable_cancel(cancellable_.get());
    if (settings_) g_signal_handlers_disconnect_by_data(settings_.get(), this);
    if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

ToastAppearance::Look ToastAppearanceMonitor::look() const {
    gboolean preferDark = FALSE;
    gchar* theme = nullptr;
    if (settings_) {
        g_object_get(settings_.get(), "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme,
                     nullptr);
    }
    // g_object_get hands out a copy of the string, which this holder frees.
    GUniquePtr<char> themeName(theme);
    return ToastAppearance::lookFor(portalScheme_, preferDark, themeName ? themeName.get() : "");
}

void ToastAppearanceMonitor::settingChanged(GObject*, GParamSpec*, gpointer self) {
    static_cast<ToastAppearanceMonitor*>(self)->changed();
}

void ToastAppearanceMonitor::portalSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                          GVariant* parameters, gpointer self) {
    const char* space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the strings from parameters, while "v" yields a new reference; that is why only
    // value gets a holder.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    auto holder = adoptGRef(value);
    // The subscription narrows signals to the namespace, but its other keys still arrive here.
    if (std::string(space) != appearanceNamespace || std::string(key) != colorSchemeKey) return;
    static_cast<ToastAppearanceMonitor*>(self)->setPortalScheme(value);
}

void ToastAppearanceMonitor::portalReply(GObject* source, GAsyncResult* result, gpointer self) {
    GErrorOut error;
    auto reply = adoptGRef(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // A cancelled call means the monitor is gone: do not touch it.
    if (!reply) return;
    GVariant* outer = nullptr;
    g_variant_get(reply.get(), "(v)", &outer);
    auto outerHolder = adoptGRef(outer);
    // Read wraps the value in a second variant.
    auto inner =
        g_variant_is_of_type(outer, G_VARIANT_TYPE_VARIANT) ? adoptGRef(g_variant_get_variant(outer)) : outerHolder;
    static_cast<ToastAppearanceMonitor*>(self)->setPortalScheme(inner.get());
}

void ToastAppearanceMonitor::setPortalScheme(GVariant* value) {
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        portalScheme_ = g_variant_get_uint32(value);
    } else {
        portalScheme_.reset();
    }
    // The page's prefers-color-scheme follows GTK's setting, not the portal:
    // pass a preference on, within this process, so page and card agree.
    if (settings_) {
        // Saved once, before the first write, since later reads would return what this method
        // wrote. With GTK at false, a portal value of 1 sets true, and a later 0 brings back
        // false.
        if (!originalPreferDark_) {
            gboolean original = FALSE;
            g_object_get(settings_.get(), "gtk-application-prefer-dark-theme", &original, nullptr);
            originalPreferDark_ = original;
        }
        bool preferDark = portalScheme_ == 1u ? true : portalScheme_ == 2u ? false : *originalPreferDark_;
        gboolean current = FALSE;
        g_object_get(settings_.get(), "gtk-application-prefer-dark-theme", &current, nullptr);
        // The write notifies settingChanged at once, so onChange can run twice for one portal
        // change. portalScheme_ is already stored by then, so look() gives the new answer both
        // times.
        if (bool(current) != preferDark) {
            g_object_set(settings_.get(), "gtk-application-prefer-dark-theme", gboolean(preferDark), nullptr);
        }
    }
    changed();
}

void ToastAppearanceMonitor::changed() {
    if (onChange) onChange();
}

}  // namespace torvane::gtk
