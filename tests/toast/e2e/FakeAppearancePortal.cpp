/*
 * Answers reads of one desktop setting over D-Bus from a thread of its own. The constructor starts
 * that thread, which connects to the given bus, registers the object, asks for the portal's name
 * and then runs a main loop; the constructor waits until the outcome is known. Calls are answered
 * in that loop from the atomic colorScheme_, which setColorScheme changes on the caller's thread
 * before it emits the signal. The destructor ends the loop and joins the thread before it releases
 * what both used.
 */
#include "tests/toast/e2e/FakeAppearancePortal.h"

#include <cstring>
#include <future>
#include <stdexcept>

namespace torvane::e2e {
namespace {

constexpr const char* introspection =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

}  // namespace

FakeAppearancePortal::FakeAppearancePortal(const std::string& busAddress, std::uint32_t colorScheme)
    : colorScheme_(colorScheme) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, busAddress, &ready] {
        // GDBus delivers method calls in the context that is the thread's default when the object
        // is registered. This must therefore come before the registration, or calls would wait in
        // a context that loop_ does not run.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        connection_ =
            g_dbus_connection_new_for_address_sync(busAddress.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        bool ok = connection_ != nullptr;
        if (ok) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
            static const GDBusInterfaceVTable vtable{methodCall, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a client that sees the
            // name finds the object behind it. The registration keeps its own reference to the
            // interface description, which is why node can be released right after.
            ok = g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                                   &vtable, this, nullptr, nullptr) != 0;
            g_dbus_node_info_unref(node);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            ok = ok && reply;
            if (reply) g_variant_unref(reply);
        }
        if (error) g_error_free(error);
        // This lets the constructor go on, and ready lives on the constructor's stack: the thread
        // must not touch it after this line.
        ready.set_value(ok);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    if (!started.get()) throw std::runtime_error("cannot start the fake portal");
}

FakeAppearancePortal::~FakeAppearancePortal() {
    // The thread uses the loop, the context and the connection until it has ended, so the join
    // comes before their release.
    g_main_loop_quit(loop_);
    thread_.join();
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void FakeAppearancePortal::setColorScheme(std::uint32_t colorScheme) {
    // Stored before the signal goes out, so that a client which reads again on hearing it gets the
    // new value.
    colorScheme_ = colorScheme;
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(colorScheme)),
        nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void FakeAppearancePortal::methodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeAppearancePortal*>(data);
    const char* space = nullptr;
    const char* key = nullptr;
    // The ampersands borrow both strings from parameters, so nothing is freed here. Read and
    // ReadOne take the same two strings, so one format serves both.
    g_variant_get(parameters, "(&s&s)", &space, &key);
    if (std::strcmp(space, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                   "Requested setting not found");
        return;
    }
    // For a scheme of 1, ReadOne answers (<uint32 1>) and Read answers (<<uint32 1>>). The value
    // is floating, and the tuple built below takes it over.
    GVariant* value = g_variant_new_uint32(self->colorScheme_.load());
    // Read answers with the value wrapped once more, as the portal always has.
    if (std::strcmp(method, "Read") == 0) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

}  // namespace torvane::e2e
