/*
 * Connects to a test's private bus and gathers the launcher-entry signals sent there. The listener
 * runs a GLib main loop with its own context on its own thread; a signal is unpacked there, stored
 * under a mutex and then announced through the callback, so whoever the callback wakes finds the
 * update already counted. The constructor returns once the subscription is in force, and the
 * destructor stops the loop and joins the thread before the members go.
 */
#pragma once
// A GLib connection to a test's private bus, and a listener for launcher-entry
// badge signals on it.
#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/GRef.h"
#include "tests/support/PrivateBus.h"

namespace torvane::testing {

inline gtk::GRefPtr<GDBusConnection> connectTo(const PrivateBus& bus) {
    gtk::GErrorOut error;
    // A message bus needs both flags: the first makes this side the client in the authentication,
    // the second makes GLib register with the bus.
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    auto connection = gtk::adoptGRef(
        g_dbus_connection_new_for_address_sync(bus.address().c_str(), flags, nullptr, nullptr, error.out()));
    if (!connection) throw std::runtime_error(std::string("cannot connect to the test bus: ") + error.message());
    return connection;
}

// Records every com.canonical.Unity.LauncherEntry Update signal on the bus,
// on a thread of its own; onSignal runs there after each one.
class BadgeListener {
public:
    struct Update {
        std::string appURI;
        gint64 count = 0;
        bool countVisible = false;
    };

    BadgeListener(const PrivateBus& bus, std::function<void()> onSignal)
        : onSignal_(std::move(onSignal)),
          context_(gtk::adoptGRef(g_main_context_new())),
          loop_(gtk::adoptGRef(g_main_loop_new(context_.get(), FALSE))) {
        std::mutex readyMutex;
        std::condition_variable readyCondition;
        bool ready = false;
        // connectTo runs in the constructing thread, so its exception leaves the constructor
        // before the new thread has started.
        thread_ = std::thread([&, connection = connectTo(bus)] {
            // GDBus delivers signals to the context that is the thread's default at the time of
            // subscribing, so the push must come first.
            g_main_context_push_thread_default(context_.get());
            guint id = g_dbus_connection_signal_subscribe(
                connection.get(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &BadgeListener::received, this, nullptr);
            // A round trip makes sure the bus knows the match rule before anyone emits.
            g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                        nullptr, nullptr);
            {
                // Notified under the lock: the waiting constructor, and these locals, outlive the call.
                std::lock_guard lock(readyMutex);
                ready = true;
                readyCondition.notify_all();
            }
            g_main_loop_run(loop_.get());
            g_dbus_connection_signal_unsubscribe(connection.get(), id);
            g_main_context_pop_thread_default(context_.get());
        });
        std::unique_lock lock(readyMutex);
        readyCondition.wait(lock, [&] { return ready; });
    }
    ~BadgeListener() {
        // The quit is queued as a source of the loop's own context. A direct g_main_loop_quit
        // before g_main_loop_run had begun would be lost, and the join would wait for good.
        g_main_context_invoke(
            context_.get(),
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_.get());
        thread_.join();
    }

    std::vector<Update> updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return updates_.size();
    }

private:
    static void received(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
        auto* self = static_cast<BadgeListener*>(data);
        const gchar* uri = nullptr;
        GVariant* properties = nullptr;
        // "&s" borrows the string from parameters, while "@a{sv}" hands out a new reference, which
        // held releases.
        g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
        auto held = gtk::adoptGRef(properties);
        Update update{uri ? uri : ""};
        // A key that is absent or of another type leaves the default, 0 or hidden.
        g_variant_lookup(properties, "count", "x", &update.count);
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count-visible", "b", &visible);
        update.countVisible = visible;
        {
            // Released before the callback, which may ask for count(); a std::mutex cannot be
            // locked twice by one thread.
            std::lock_guard lock(self->mutex_);
            self->updates_.push_back(update);
        }
        if (self->onSignal_) self->onSignal_();
    }

    std::function<void()> onSignal_;
    gtk::GRefPtr<GMainContext> context_;
    gtk::GRefPtr<GMainLoop> loop_;
    mutable std::mutex mutex_;
    std::vector<Update> updates_;
    std::thread thread_;
};

}  // namespace torvane::testing
