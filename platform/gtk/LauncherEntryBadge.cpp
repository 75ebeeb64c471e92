/*
 * Broadcasts the badge count as a D-Bus signal on the session bus. The constructor fixes the
 * application URI and object path that each signal carries, and takes the given connection or else
 * opens the session bus.
 */
#include "platform/gtk/LauncherEntryBadge.h"

#include "BuildConfig.h"

namespace torvane::gtk {
namespace {

// A D-Bus object path allows only letters, digits and underscores between its slashes, so
// "org.example.my-app" becomes "/org/example/my_app/LauncherEntry".
std::string objectPathFor(std::string_view identifier) {
    std::string path = "/";
    for (char c : identifier) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        path += c == '.' ? '/' : (plain ? c : '_');
    }
    return path + "/LauncherEntry";
}

}  // namespace

LauncherEntryBadge::LauncherEntryBadge(const std::string& desktopId, GRefPtr<GDBusConnection> connection)
    : appURI_("application://" + desktopId),
      objectPath_(objectPathFor(build::AppIdentifier)),
      connection_(std::move(connection)) {
    // On failure the connection stays null, and setBadgeCount then does nothing.
    if (!connection_) {
        GErrorOut error;
        connection_ = adoptGRef(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    }
}

void LauncherEntryBadge::setBadgeCount(std::optional<std::int64_t> shown) {
    if (!connection_) return;  // no session bus: there is no dock to tell
    gint64 count = shown.value_or(0);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(shown.has_value()));
    // The null destination makes this a broadcast. g_variant_new ends the builder, so it needs no
    // clearing.
    g_dbus_connection_emit_signal(connection_.get(), nullptr, objectPath_.c_str(), interfaceName, "Update",
                                  g_variant_new("(sa{sv})", appURI_.c_str(), &properties), nullptr);
}

}  // namespace torvane::gtk
