/*
 * Builds the environment for a process started in a desktop session. readProcess() loads a
 * process's environment block and hands it to parse(), which keeps the wanted display variables
 * with acceptable values. compose() then merges such a map with the session's own details. It
 * settles the runtime directory first, because the fallbacks for the Wayland display and the
 * session bus look for sockets inside it.
 */
#include "platform/SessionEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/UniqueFd.h"

namespace torvane::SessionEnvironment {
namespace {

bool isWanted(std::string_view name) {
    return std::any_of(std::begin(displayVariables), std::end(displayVariables),
                       [&](const char* wanted) { return name == wanted; });
}

bool hasControlCharacter(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        // Without the cast, a signed char would make the bytes of non-ASCII UTF-8 negative and so
        // count them as control characters.
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool isSocket(const std::string& path) {
    // lstat does not follow a symbolic link, so a link to a socket does not count as one.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string lookup(const std::map<std::string, std::string>& variables, const char* name) {
    auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
}

}  // namespace

std::map<std::string, std::string> parse(std::string_view block) {
    std::map<std::string, std::string> variables;
    while (!block.empty()) {
        size_t end = block.find('\0');
        std::string_view entry = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        // The split is at the first "=", so a value may hold more of them:
        // "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/x" gives the value "unix:path=/run/x".
        size_t equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string_view name = entry.substr(0, equals);
        std::string_view value = entry.substr(equals + 1);
        if (!isWanted(name) || value.empty() || value.size() > maxValueBytes || hasControlCharacter(value)) continue;
        variables.emplace(std::string(name), std::string(value));  // keeps the first
    }
    return variables;
}

std::map<std::string, std::string> readProcess(pid_t pid) {
    if (pid <= 0) return {};
    std::string path = "/proc/" + std::to_string(pid) + "/environ";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return {};
    std::string block;
    char buffer[16384];
    while (block.size() < maxEnvironBytes) {
        // The request shrinks near the end, so the block can reach maxEnvironBytes but never pass
        // it.
        ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, maxEnvironBytes - block.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        block.append(buffer, static_cast<size_t>(n));
    }
    // A block cut at the limit ends in a partial entry: leave it out.
    if (block.size() >= maxEnvironBytes) {
        size_t lastEnd = block.rfind('\0');
        // The last NUL goes too, which parse() accepts: it takes a final entry without one. With
        // no NUL at all, nothing is left.
        block.resize(lastEnd == std::string::npos ? 0 : lastEnd);
    }
    return parse(block);
}

bool isPrivateDirectoryOf(const std::string& path, uid_t uid) {
    struct stat st {};
    if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &st) != 0) return false;
    // Reading by others is allowed: mode 0755 passes, 0770 does not. A symbolic link fails the
    // directory test, since lstat describes the link itself.
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<std::string> compose(const Session& session, const std::map<std::string, std::string>& leader,
                                 const char* systemBusAddress) {
    std::vector<std::string> environment;
    auto set = [&](const char* name, const std::string& value) {
        // An empty value leaves the variable out altogether, so the code below can pass on
        // whatever it found.
        if (!value.empty()) environment.push_back(std::string(name) + "=" + value);
    };

    std::string runtime;
    // The first candidate to pass the ownership check wins. If none does, runtime stays empty,
    // XDG_RUNTIME_DIR is left out and both socket fallbacks are skipped.
    for (const std::string& candidate :
         {session.runtimePath, lookup(leader, "XDG_RUNTIME_DIR"), "/run/user/" + std::to_string(session.uid)}) {
        if (isPrivateDirectoryOf(candidate, session.uid)) {
            runtime = candidate;
            break;
        }
    }

    // logind knows an X11 session's display for certain; a Wayland session's
    // X display (XWayland), if any, only its processes know.
    std::string display = lookup(leader, "DISPLAY");
    // With logind's ":0" and the leader's ":1", an x11 session gets ":0" and a wayland session
    // ":1".
    if (session.type == "x11" && !session.display.empty()) display = session.display;
    if (display.empty()) display = session.display;

    std::string wayland = lookup(leader, "WAYLAND_DISPLAY");
    if (wayland.empty() && session.type == "wayland" && !runtime.empty() && isSocket(runtime + "/wayland-0")) {
        wayland = "wayland-0";
    }

    std::string bus = lookup(leader, "DBUS_SESSION_BUS_ADDRESS");
    // For the runtime directory /run/user/1000 this gives "unix:path=/run/user/1000/bus", but only
    // if that socket exists.
    if (bus.empty() && !runtime.empty() && isSocket(runtime + "/bus")) bus = "unix:path=" + runtime + "/bus";

    set("DISPLAY", display);
    if (session.type == "wayland") set("WAYLAND_DISPLAY", wayland);
    set("XAUTHORITY", lookup(leader, "XAUTHORITY"));
    set("DBUS_SESSION_BUS_ADDRESS", bus);
    set("XDG_RUNTIME_DIR", runtime);
    set("XDG_SESSION_TYPE", session.type);
    set("LANG", lookup(leader, "LANG"));
    set("HOME", session.home);
    set("USER", session.userName);
    set("LOGNAME", session.userName);
    set("PATH", "/usr/local/bin:/usr/bin:/bin");
    if (systemBusAddress && *systemBusAddress) set("DBUS_SYSTEM_BUS_ADDRESS", systemBusAddress);
    return environment;
}

}  // namespace torvane::SessionEnvironment
