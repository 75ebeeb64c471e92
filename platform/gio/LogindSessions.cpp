// The GIO module behind platform/GraphicalSession.h: asks logind over the
// system bus (GDBus) for the session of the person at the screen.
#include <gio/gio.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/GraphicalSession.h"
#include "platform/gtk/GRef.h"

using torvane::gtk::adoptGRef;
using torvane::gtk::GErrorOut;
using torvane::gtk::GRefPtr;

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
// logind answers at once; one that does not is taken as absent.
constexpr int callTimeoutMs = 5000;

struct Failure {
    std::string message;
};

// Makes one blocking call to logind and returns the reply tuple, or null on failure, which
// includes a reply of another type than replyType. Floating parameters from g_variant_new are
// consumed by the call, so callers don't free them. With NO_AUTO_START the bus does not launch a
// logind that isn't running; the call fails instead.
GRefPtr<GVariant> call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* replyType, Failure* failure) {
    GErrorOut error;
    auto reply = adoptGRef(g_dbus_connection_call_sync(bus, login1, path, interface, method, parameters,
                                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                       callTimeoutMs, nullptr, error.out()));
    // The first failure is kept: a later one is mostly a consequence of it and would hide the
    // cause.
    if (!reply && failure->message.empty()) failure->message = std::string(method) + ": " + error.message();
    return reply;
}

// Reads one property through the standard Get call, whose reply wraps the value in a variant; the
// inner value is unwrapped and owned by the result. Its type is not checked here, so callers test
// it before reading.
GRefPtr<GVariant> property(GDBusConnection* bus, const char* path, const char* interface, const char* name,
                           Failure* failure) {
    auto reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                      "(v)", failure);
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return adoptGRef(value);
}

// "&s" borrows the string from the dictionary, and the return copies it, so the result may outlive
// the dictionary. A missing key and a value that is not a string both give an empty string.
std::string text(GVariant* dictionary, const char* key) {
    const char* value = nullptr;
    if (!g_variant_lookup(dictionary, key, "&s", &value) || !value) return {};
    return value;
}

// The size counts the terminating zero: a buffer of 8 takes at most 7 characters. A longer value
// is refused, not cut, since a shortened path or name would denote something else.
bool copy(char* out, std::size_t size, const std::string& value) {
    if (value.size() >= size) return false;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return true;
}

// The session's properties when it is one the person at the screen uses: an
// ordinary user's (not a login screen's, not root's) local, active, graphical
// session. Fills out and answers true then.
bool describe(GDBusConnection* bus, const std::string& path, TorvaneLogindSession* out, Failure* failure) {
    auto reply = call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                      g_variant_new("(s)", sessionInterface), "(a{sv})", failure);
    if (!reply) return false;
    auto properties = adoptGRef(g_variant_get_child_value(reply.get(), 0));

    std::string type = text(properties.get(), "Type");
    std::string sessionClass = text(properties.get(), "Class");
    std::string state = text(properties.get(), "State");
    gboolean remote = TRUE, active = FALSE;
    guint32 leader = 0, uid = 0;
    const char* userPath = nullptr;
    // These four must be present with exactly these types, or the session is passed over. userPath
    // points into properties, which therefore has to stay alive until the User object has been
    // asked below.
    if (!g_variant_lookup(properties.get(), "Remote", "b", &remote) ||
        !g_variant_lookup(properties.get(), "Active", "b", &active) ||
        !g_variant_lookup(properties.get(), "Leader", "u", &leader) ||
        !g_variant_lookup(properties.get(), "User", "(u&o)", &uid, &userPath)) {
        return false;
    }
    if ((type != "x11" && type != "wayland") || remote || !active || uid == 0) return false;
    // Class and State are tested only when logind supplied them: an empty text means the property
    // was absent, and the checks above then decide alone. A login screen's "greeter" class is
    // refused here.
    if (!sessionClass.empty() && sessionClass != "user") return false;
    if (!state.empty() && state != "active") return false;

    // The runtime path belongs to the user object, not the session, hence the second call. It
    // stays empty if that call fails.
    std::string runtimePath;
    if (auto value = property(bus, userPath, "org.freedesktop.login1.User", "RuntimePath", failure)) {
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
            runtimePath = g_variant_get_string(value.get(), nullptr);
    }
    failure->message.clear();  // a user object without a runtime path is no failure

    *out = TorvaneLogindSession{};
    out->uid = uid;
    out->leader = leader;
    // out has already been overwritten here, so when a value doesn't fit, the result is false and
    // out is partly filled. Callers may use it only after true.
    return copy(out->objectPath, sizeof out->objectPath, path) && copy(out->type, sizeof out->type, type) &&
           copy(out->display, sizeof out->display, text(properties.get(), "Display")) &&
           copy(out->userName, sizeof out->userName, text(properties.get(), "Name")) &&
           copy(out->runtimePath, sizeof out->runtimePath, runtimePath);
}

// Returns the -1 that torvane_session_find answers for a failure, with the message cut to the
// buffer and terminated. An errorSize of 0 leaves error untouched.
int fail(const Failure& failure, char* error, std::size_t errorSize) {
    if (errorSize > 0) g_strlcpy(error, failure.message.c_str(), errorSize);
    return -1;
}

}  // namespace

// Answers 1 with session filled, 0 when no session qualifies, and -1 with a message in error when
// the bus, the seat or the session list can't be read. A null userName asks for whoever is active
// on seat0; otherwise that user's sessions are searched. C linkage and default visibility let the
// symbol be looked up by its plain name.
extern "C" __attribute__((visibility("default"))) int torvane_session_find(const char* userName,
                                                                           TorvaneLogindSession* session, char* error,
                                                                           std::size_t errorSize) {
    Failure failure;
    GErrorOut busError;
    auto bus = adoptGRef(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, busError.out()));
    if (!bus) return fail({std::string("system bus: ") + busError.message()}, error, errorSize);

    if (!userName) {
        auto active = property(bus.get(), "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                               "ActiveSession", &failure);
        if (!active) return fail(failure, error, errorSize);
        // ActiveSession is a pair of session id and object path. A seat with nobody active gives
        // the path "/", which is an answer (0), not a failure.
        if (!g_variant_is_of_type(active.get(), G_VARIANT_TYPE("(so)"))) return 0;
        const char* path = nullptr;
        g_variant_get(active.get(), "(&s&o)", nullptr, &path);
        if (!path || std::strcmp(path, "/") == 0) return 0;
        // A session may end between the two calls; describe then fails and the answer is 0, not
        // -1.
        return describe(bus.get(), path, session, &failure) ? 1 : 0;
    }

    auto list =
        call(bus.get(), managerPath, "org.freedesktop.login1.Manager", "ListSessions", nullptr, "(a(susso))", &failure);
    if (!list) return fail(failure, error, errorSize);
    auto entries = adoptGRef(g_variant_get_child_value(list.get(), 0));
    // Several seats: the user's session on seat0 first, then any other.
    std::optional<TorvaneLogindSession> elsewhere;
    GVariantIter iter;
    g_variant_iter_init(&iter, entries.get());
    const char *name = nullptr, *seat = nullptr, *path = nullptr;
    // Each entry holds session id, uid, user name, seat and object path; the null arguments skip
    // the first two. The strings are borrowed from entries.
    while (g_variant_iter_next(&iter, "(&su&s&s&o)", nullptr, nullptr, &name, &seat, &path)) {
        if (std::strcmp(name, userName) != 0) continue;
        TorvaneLogindSession candidate{};
        if (!describe(bus.get(), path, &candidate, &failure)) continue;
        if (std::strcmp(seat, "seat0") == 0) {
            *session = candidate;
            return 1;
        }
        // The first match off seat0 is kept while the search goes on: with sessions on seat1,
        // seat2 and seat0 in that order, seat0's wins; without the last, seat1's does.
        if (!elsewhere) elsewhere = candidate;
    }
    if (!elsewhere) return 0;
    *session = *elsewhere;
    return 1;
}
