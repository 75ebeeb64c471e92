#include "platform/gio/GioConnectivityEvents.h"

#include <gio/gio.h>

#include "platform/gtk/GRef.h"

namespace torvane::gio {
namespace {

using gtk::GRefPtr;

class GioConnectivityEvents final : public ConnectivityEvents {
public:
    GioConnectivityEvents() : cancellable_(gtk::adoptGRef(g_cancellable_new())) {
        monitor_ = GRefPtr<GNetworkMonitor>::retain(g_network_monitor_get_default());
        if (monitor_) {
            wasAvailable_ = g_network_monitor_get_network_available(monitor_.get());
            networkHandler_ = g_signal_connect(monitor_.get(), "network-changed", G_CALLBACK(&networkChanged), this);
            // The NetworkManager-backed monitor (GLib 2.74) changes its availability
            // with only a property notification, without "network-changed".
            availableHandler_ =
                g_signal_connect(monitor_.get(), "notify::network-available", G_CALLBACK(&availableNotified), this);
        }
        g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_.get(), &busReady, this);
    }

    ~GioConnectivityEvents() override {
        // The pending bus request must not call back into a destroyed object.
        g_cancellable_cancel(cancellable_.get());
        if (monitor_ && networkHandler_) g_signal_handler_disconnect(monitor_.get(), networkHandler_);
        if (monitor_ && availableHandler_) g_signal_handler_disconnect(monitor_.get(), availableHandler_);
        // A signal already queued may still reach the relay after unsubscribing; it then finds no owner.
        if (relay_) relay_->owner = nullptr;
        if (bus_ && sleepSubscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), sleepSubscription_);
    }

private:
    static void networkChanged(GNetworkMonitor*, gboolean available, gpointer user) {
        static_cast<GioConnectivityEvents*>(user)->availability(available);
    }
    static void availableNotified(GObject* monitor, GParamSpec*, gpointer user) {
        static_cast<GioConnectivityEvents*>(user)->availability(
            g_network_monitor_get_network_available(G_NETWORK_MONITOR(monitor)));
    }
    // The monitor also reports changes while the network stays up (a new
    // route, a VPN), and may report one change twice: only the step from down to up counts.
    void availability(bool available) {
        bool up = available && !wasAvailable_;
        wasAvailable_ = available;
        if (up && onNetworkUp) onNetworkUp();
    }

    static void busReady(GObject*, GAsyncResult* result, gpointer user) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
            // Cancelled (the object is gone) or no system bus: nothing to listen to.
            g_error_free(error);
            return;
        }
        auto* self = static_cast<GioConnectivityEvents*>(user);
        self->bus_ = gtk::adoptGRef(bus);
        // The subscription owns the relay and frees it when it is done with it.
        self->relay_ = new Relay{self};
        self->sleepSubscription_ = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &prepareForSleep, self->relay_,
            [](gpointer relay) { delete static_cast<Relay*>(relay); });
    }

    static void prepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer user) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean goingToSleep = FALSE;
        g_variant_get(parameters, "(b)", &goingToSleep);
        auto* self = static_cast<Relay*>(user)->owner;
        if (self && !goingToSleep && self->onResumed) self->onResumed();
    }

    struct Relay {
        GioConnectivityEvents* owner;
    };

    GRefPtr<GCancellable> cancellable_;
    Relay* relay_ = nullptr;
    GRefPtr<GNetworkMonitor> monitor_;
    GRefPtr<GDBusConnection> bus_;
    gulong networkHandler_ = 0;
    gulong availableHandler_ = 0;
    guint sleepSubscription_ = 0;
    bool wasAvailable_ = true;
};

}  // namespace

std::shared_ptr<ConnectivityEvents> makeConnectivityEvents() { return std::make_shared<GioConnectivityEvents>(); }

}  // namespace torvane::gio
