#include "platform/ScreenLock.h"

#include <systemd/sd-bus.h>

#include <memory>

namespace torvane::ScreenLock {
namespace {

// A screen saver that does not answer within this long is taken as absent.
constexpr uint64_t callTimeoutMicroseconds = 3'000'000;

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

bool screenSaverActive() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return false;
    BusPtr bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), callTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver", "GetActive", &error, &reply, "");
    sd_bus_error_free(&error);
    if (rc < 0) return false;
    MessagePtr message(reply);
    int active = 0;
    if (sd_bus_message_read(message.get(), "b", &active) < 0) return false;
    return active != 0;
}

bool logindLockedHint() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return false;
    BusPtr bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), callTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    int rc = sd_bus_get_property_trivial(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                         "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    sd_bus_error_free(&error);
    return rc >= 0 && locked != 0;
}

}  // namespace

bool isLocked() { return screenSaverActive() || logindLockedHint(); }

}  // namespace torvane::ScreenLock
