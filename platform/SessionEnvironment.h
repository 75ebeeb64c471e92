#pragma once
// The display environment of someone else's desktop session, for a process
// started on its behalf: what logind says of the session, what its leader
// process was started with, and the account's own entries.
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::SessionEnvironment {

// The only variables taken from a session's processes: a process started for
// the session needs these to reach its display and its bus, and nothing else
// of an environment the session's user controls is carried over.
inline constexpr const char* displayVariables[] = {
    "DISPLAY",         "WAYLAND_DISPLAY",  "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "LANG"};

// A value longer than this is not a display, path or bus address: dropped.
inline constexpr std::size_t maxValueBytes = 4096;
// /proc/PID/environ is read up to this many bytes; the kernel's own limit on
// an environment is far larger, so the rest of an absurd one is ignored.
inline constexpr std::size_t maxEnvironBytes = 256 * 1024;

// The display variables of a NUL-separated environment block (the format of
// /proc/PID/environ): the first entry of each name wins, as getenv would
// find it; entries without "=", with an empty value, longer than
// maxValueBytes or holding a control character are dropped.
std::map<std::string, std::string> parse(std::string_view block);

// parse() of /proc/PID/environ; empty when it cannot be read (the process is
// gone, or we may not look into it).
std::map<std::string, std::string> readProcess(pid_t pid);

// What logind says of the session and the account's entries.
struct Session {
    std::string type;         // "x11" or "wayland"
    std::string display;      // logind's Display (x11 sessions), may be empty
    std::string runtimePath;  // the user's runtime directory as logind has it, may be empty
    uid_t uid = 0;
    std::string userName;
    std::string home;
};

// The whole environment of the process started in the session: the session's
// own display variables (logind first, then its leader's), the account's
// HOME, USER, LOGNAME, a fixed PATH, and the bus address of the system bus we
// reach logind on (when set). A runtime directory is used only when it is a
// directory of that user's that no one else may write to.
std::vector<std::string> compose(const Session& session, const std::map<std::string, std::string>& leader,
                                 const char* systemBusAddress);

// Whether path is a directory owned by uid that only its owner may write to.
bool isPrivateDirectoryOf(const std::string& path, uid_t uid);

}  // namespace torvane::SessionEnvironment
