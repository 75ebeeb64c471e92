/*
 * Asks two services over D-Bus whether the screen is locked: first the screen saver on the session
 * bus, then logind on the system bus. libsystemd is loaded on the first question and its function
 * table is kept for the rest of the process; the queries and the deleters call through that table.
 * Each query opens its own connection, and a failed step becomes a plain false, so logind is still
 * asked when the screen saver cannot answer.
 */
#include "platform/ScreenLock.h"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <memory>

namespace torvane::ScreenLock {
namespace {

// The bus library is loaded only here, when a toast is about to be shown: linked
// into the program it would slow every start (it pulls in a cryptography stack).
struct SdBus {
    decltype(&::sd_bus_open_user) open_user;
    decltype(&::sd_bus_open_system) open_system;
    decltype(&::sd_bus_flush_close_unref) flush_close_unref;
    decltype(&::sd_bus_set_method_call_timeout) set_method_call_timeout;
    decltype(&::sd_bus_call_method) call_method;
    decltype(&::sd_bus_message_read) message_read;
    decltype(&::sd_bus_message_unref) message_unref;
    decltype(&::sd_bus_get_property_trivial) get_property_trivial;
    decltype(&::sd_bus_error_free) error_free;
};

const SdBus* sdBus() {
    // The static runs the lambda once, even when several threads arrive together, and keeps a
    // failure too: after a null result no later call tries to load again.
    static const SdBus* loaded = []() -> const SdBus* {
        void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return nullptr;
        static SdBus api;
        bool ok = true;
        auto load = [&](auto& fn, const char* name) {
            // The cast takes its type from the field, so the name passed in must belong to that
            // field; the compiler cannot check the pair.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            ok = ok && fn != nullptr;
        };
        load(api.open_user, "sd_bus_open_user");
        load(api.open_system, "sd_bus_open_system");
        load(api.flush_close_unref, "sd_bus_flush_close_unref");
        load(api.set_method_call_timeout, "sd_bus_set_method_call_timeout");
        load(api.call_method, "sd_bus_call_method");
        load(api.message_read, "sd_bus_message_read");
        load(api.message_unref, "sd_bus_message_unref");
        load(api.get_property_trivial, "sd_bus_get_property_trivial");
        load(api.error_free, "sd_bus_error_free");
        return ok ? &api : nullptr;
    }();
    return loaded;
}

// A screen saver that does not answer within this long is taken as absent.
constexpr uint64_t callTimeoutMicroseconds = 3'000'000;

struct BusUnref {
    // A bus handle exists only after sdBus() has returned a table, so the pointer is not null
    // here.
    void operator()(sd_bus* bus) const { sdBus()->flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sdBus()->message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

bool screenSaverActive(const SdBus& sd) {
    sd_bus* raw = nullptr;
    if (sd.open_user(&raw) < 0) return false;
    BusPtr bus(raw);
    sd.set_method_call_timeout(bus.get(), callTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd.call_method(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                            "org.freedesktop.ScreenSaver", "GetActive", &error, &reply, "");
    // Freed before the result is tested, so that the early return does not leak the error's
    // strings.
    sd.error_free(&error);
    if (rc < 0) return false;
    MessagePtr message(reply);
    // sd-bus stores a boolean as an int, so a C++ bool would be too small for what it writes.
    int active = 0;
    if (sd.message_read(message.get(), "b", &active) < 0) return false;
    return active != 0;
}

bool logindLockedHint(const SdBus& sd, const std::string& sessionObject) {
    sd_bus* raw = nullptr;
    if (sd.open_system(&raw) < 0) return false;
    BusPtr bus(raw);
    sd.set_method_call_timeout(bus.get(), callTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    int rc =
        sd.get_property_trivial(bus.get(), "org.freedesktop.login1",
                                sessionObject.empty() ? "/org/freedesktop/login1/session/auto" : sessionObject.c_str(),
                                "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    sd.error_free(&error);
    return rc >= 0 && locked != 0;
}

}  // namespace

bool isLocked(const std::string& sessionObject) {
    const SdBus* sd = sdBus();
    if (!sd) return false;
    return screenSaverActive(*sd) || logindLockedHint(*sd, sessionObject);
}

}  // namespace torvane::ScreenLock
