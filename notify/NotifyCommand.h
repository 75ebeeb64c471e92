#pragma once
// The notify command: a parent that spawns a detached copy of the program and
// waits for its one-line report, and the child that shows the toast.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "notify/Handshake.h"
#include "notify/NotifyOptions.h"
#include "platform/Log.h"

namespace torvane::NotifyCommand {

const log::Logger& logger();
std::chrono::seconds handshakeTimeout();

// What the child needs from the desktop; kept out of the parent's way so that
// the parent never loads the toolkit.
struct ChildHooks {
    std::function<bool()> screenIsLocked;
    // Runs the toast application; returns only if its loop ends. lockFD holds
    // the notification lock (NotificationLock::release before a failure report).
    std::function<void(const NotifyOptions&, Handshake, const log::Logger&, int lockFD)> runApplication;
};

[[noreturn]] void run(const NotifyOptions& options, const ChildHooks& hooks);
[[noreturn]] void runParent(const NotifyOptions& options);
[[noreturn]] void runChild(const NotifyOptions& options, const ChildHooks& hooks);

// One line (without its line feed) before the deadline; nothing on time-out,
// end of file before any byte, an empty line, more than 4096 bytes or bad UTF-8.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline);

// The first uid of the accounts people log in with (UID_MIN of login.defs on
// Debian); below it, system accounts such as a management agent's.
inline constexpr unsigned firstLoginUid = 1000;

// Whether the caller has a display of its own (DISPLAY or WAYLAND_DISPLAY).
bool hasOwnDisplay();
// Root or a system account: a caller that may speak for the person at the
// screen when it has no display of its own.
bool isServiceAccount(unsigned uid);
// Whether the child goes to the graphical session logind knows (--user, or a
// service account without a display) rather than to the caller's display.
bool showsInAnotherSession(const NotifyOptions& options);

// The child's command line for the given write end.
std::vector<std::string> childArguments(const std::string& executable, const NotifyOptions& options, int writeFD);

// Starts the program with standard streams on /dev/null and no descriptor but
// writeFD inherited. Returns 0 or the error number of posix_spawn.
int spawnChild(const std::string& executable, const std::vector<std::string>& arguments, int writeFD,
               int* pidOut = nullptr);

}  // namespace torvane::NotifyCommand
