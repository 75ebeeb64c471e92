#pragma once
// The person at the screen, as logind (org.freedesktop.login1 on the system
// bus) knows them: a local, active x11 or wayland session of an ordinary user.
// The bus is spoken to by a small GIO module (platform/gio/LogindSessions.cpp)
// loaded only when someone without a display of their own asks, so that
// neither the notify command nor anything else pays for GIO otherwise.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What crosses the module boundary: plain C, fixed-size fields (an overlong
// value makes the session unusable, never a cut one).
extern "C" {
struct TorvaneLogindSession {
    char objectPath[256];
    char type[16];
    char display[256];
    char userName[256];
    char runtimePath[1024];
    std::uint32_t uid;
    std::uint32_t leader;
};
}

namespace torvane::GraphicalSession {

inline constexpr const char* moduleName = "torvane-session.so";
inline constexpr const char* findEntryPoint = "torvane_session_find";
// userName: null for the active session of seat0. Returns 1 with *session
// filled, 0 when there is no such session, -1 when logind cannot be asked
// (a reason in error, NUL-terminated, cut to errorSize).
using FindFunction = int (*)(const char* userName, TorvaneLogindSession* session, char* error, std::size_t errorSize);

struct Session {
    std::string objectPath;  // logind's object for it, /org/freedesktop/login1/session/...
    std::string type;        // "x11" or "wayland"
    std::string display;     // logind's Display, may be empty
    std::string userName;
    std::string runtimePath;  // the user's runtime directory as logind has it, may be empty
    uid_t uid = 0;
    pid_t leader = 0;
};

struct Found {
    std::optional<Session> session;  // none: no graphical session (of that user)
    std::string error;               // set when logind could not be asked
};

// userName: the session of that user (any seat, seat0 first), or the active
// session of seat0 when empty. Root's own sessions never count.
Found find(const std::optional<std::string>& userName);

// Whether path names a session object (the form find() hands out and the
// notify child accepts on its command line).
bool isSessionObjectPath(std::string_view path);

}  // namespace torvane::GraphicalSession
