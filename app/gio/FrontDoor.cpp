// The front door module (see FrontDoor.h).
#include "app/gio/FrontDoor.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A GApplication that carries the launcher's startup id to the primary, as
// GtkApplication does, without loading GTK in the launch that hands over.
struct TorvaneFrontDoor {
    GApplication parent;
};
struct TorvaneFrontDoorClass {
    GApplicationClass parent;
};

G_DEFINE_TYPE(TorvaneFrontDoor, torvane_front_door, G_TYPE_APPLICATION)

void addPlatformData(GApplication* application, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(torvane_front_door_parent_class)->add_platform_data(application, builder);
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id) {
        g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    }
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token) {
        g_variant_builder_add(builder, "{sv}", "activation-token", g_variant_new_string(token));
    }
}

void beforeEmit(GApplication* application, GVariant* platformData) {
    G_APPLICATION_CLASS(torvane_front_door_parent_class)->before_emit(application, platformData);
    const char* id = nullptr;
    const char* token = nullptr;
    g_variant_lookup(platformData, "desktop-startup-id", "&s", &id);
    g_variant_lookup(platformData, "activation-token", "&s", &token);
    g_object_set_data_full(G_OBJECT(application), torvane::FrontDoor::startupIdKey, g_strdup(id), g_free);
    g_object_set_data_full(G_OBJECT(application), torvane::FrontDoor::activationTokenKey, g_strdup(token), g_free);
}

void torvane_front_door_class_init(TorvaneFrontDoorClass* klass) {
    auto* applicationClass = G_APPLICATION_CLASS(klass);
    applicationClass->add_platform_data = addPlatformData;
    applicationClass->before_emit = beforeEmit;
}

void torvane_front_door_init(TorvaneFrontDoor*) {}

void logLine(const char* text, const char* detail) {
    // The program's own log is in the other half; this module runs before it
    // matters, and its only failures are the bus's.
    std::fprintf(stderr, "Torvane Desktop: %s%s%s\n", text, detail ? ": " : "", detail ? detail : "");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int torvane_instance_start(const char* applicationId,
                                                                             const char* forwardURL, int background,
                                                                             int busService, void** application) {
    using torvane::FrontDoor::Start;
    auto flags = GApplicationFlags(G_APPLICATION_HANDLES_OPEN | (busService ? G_APPLICATION_IS_SERVICE : 0));
    auto* frontDoor = G_APPLICATION(
        g_object_new(torvane_front_door_get_type(), "application-id", applicationId, "flags", flags, nullptr));
    GError* error = nullptr;
    if (!g_application_register(frontDoor, nullptr, &error)) {
        if (busService) {
            // Another instance took the name between the bus's decision and ours:
            // the bus delivers the request there.
            logLine("Another instance is running", error ? error->message : nullptr);
            g_clear_error(&error);
            g_object_unref(frontDoor);
            return int(Start::declined);
        }
        // Without the bus the program still serves this user, as the only instance it can know of.
        logLine("Cannot register on the session bus", error ? error->message : nullptr);
        g_clear_error(&error);
        *application = frontDoor;
        return int(Start::primary);
    }
    if (!g_application_get_is_remote(frontDoor)) {
        *application = frontDoor;
        return int(Start::primary);
    }
    if (forwardURL) {
        GFile* file = g_file_new_for_uri(forwardURL);
        g_application_open(frontDoor, &file, 1, "");
        g_object_unref(file);
    } else if (!background) {
        g_application_activate(frontDoor);
    }
    // Both calls only queue their message: it must leave before the process does.
    if (GDBusConnection* bus = g_application_get_dbus_connection(frontDoor)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(frontDoor);
    return int(Start::handedOver);
}
