/*
 * Runs both halves of the notify command. The parent opens a pipe, starts the same executable
 * again, on its own display or in a logind session, then waits for one line and ends with the code
 * and message in it. The child takes the notification lock, checks the screen lock and hands over
 * to the toast application, which gets the pipe and the lock descriptor. Neither half returns to
 * its caller.
 */
#include "notify/NotifyCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <variant>

#include "BuildConfig.h"
#include "notify/NotificationLock.h"
#include "notify/SessionSpawn.h"
#include "platform/GraphicalSession.h"
#include "platform/SessionEnvironment.h"
#include "platform/SpawnActions.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "platform/UserDirectories.h"
#include "platform/Utf8.h"
#include "toast/ToastLimits.h"

extern char** environ;

namespace torvane::NotifyCommand {
namespace {

[[noreturn]] void exitWith(ExitCode code, const std::string& message) {
    emitLine(message, code != ExitCode::displayed);
    std::exit(rawValue(code));
}

// Moves a descriptor above the standard streams, so that redirecting the
// child's streams to /dev/null cannot clobber it when the caller closed one.
UniqueFd aboveStandardStreams(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    // With standard input closed, pipe2 can hand out 0; the copy then gets the lowest free number
    // from 3 up. A failed copy yields -1, which runParent checks for.
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

const log::Logger& logger() {
    static const log::Logger instance(build::AppIdentifier, "notify");
    return instance;
}

std::chrono::seconds handshakeTimeout() {
    // 15 seconds beyond the load limit, so that a child reporting a timed-out load at that limit
    // is still heard.
    static const std::chrono::seconds timeout = ToastLimits::loadTimeout + std::chrono::seconds(15);
    return timeout;
}

void run(const NotifyOptions& options, const ChildHooks& hooks) {
    if (options.isDetachedChild) runChild(options, hooks);
    runParent(options);
}

std::vector<std::string> childArguments(const std::string& executable, const NotifyOptions& options, int writeFD) {
    std::vector<std::string> arguments{executable,
                                       "notify",
                                       "--url",
                                       options.url.absoluteString(),
                                       "--detached-child",
                                       "--handshake-fd",
                                       std::to_string(writeFD)};
    // --user is not passed on: spawnInSession has already turned it into this session.
    if (options.logindSession) arguments.insert(arguments.end(), {"--session", *options.logindSession});
    return arguments;
}

bool hasOwnDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

bool isServiceAccount(unsigned uid) { return uid == 0 || uid < firstLoginUid; }

bool showsInAnotherSession(const NotifyOptions& options) {
    // --user wins even over a display of the caller's own. The effective uid is checked too: real
    // uid 1000 running with effective uid 0 and no display also goes to the session.
    return options.userName || (!hasOwnDisplay() && (isServiceAccount(::getuid()) || ::geteuid() == 0));
}

int spawnChild(const std::string& executable, const std::vector<std::string>& arguments, int writeFD, int* pidOut) {
    SpawnActions actions;
    if (actions.status() != 0) return actions.status();
    int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Every descriptor but the streams and the write end is closed in the child:
    // the ones below the write end one by one (closing one that is not open is
    // not an error), the write end kept under its number with close-on-exec
    // cleared, and all above it at once.
    for (int fd = STDERR_FILENO + 1; rc == 0 && fd < writeFD; ++fd) {
        // With the pipe at 3 and 4, this closes the read end 3, 4 stays and the closefrom below
        // starts at 5.
        rc = posix_spawn_file_actions_addclose(actions.get(), fd);
    }
    // The pipe was made close-on-exec; unless this action clears the flag, the write end vanishes
    // at exec and the parent reads end of file.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), writeFD, writeFD);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), writeFD + 1);
    if (rc != 0) return rc;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    rc = posix_spawn(&pid, executable.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (rc == 0 && pidOut) *pidOut = pid;
    return rc;
}

namespace {

constexpr const char* noSession = "No graphical session to show the notification in.";

// The child in the session of the person at the screen, as that person. Never
// as root: without such a session nothing is shown at all.
int spawnInSession(const std::string& executable, const NotifyOptions& options, int writeFD) {
    auto found = GraphicalSession::find(options.userName);
    // The caller hears one message: why no session was found (logind absent,
    // none of that user's) is not told apart.
    if (!found.session) exitWith(ExitCode::noDisplay, noSession);
    const auto& session = *found.session;
    // Refuses root and a name whose uid is not the session's; the caller gets the same message as
    // for no session.
    auto account = SessionSpawn::account(session.userName, session.uid);
    if (!account) exitWith(ExitCode::noDisplay, noSession);
    auto environment = SessionEnvironment::compose(
        {session.type, session.display, session.runtimePath, session.uid, account->name, account->home},
        SessionEnvironment::readProcess(session.leader), std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    NotifyOptions childOptions = options;
    // Makes childArguments add --session, which is how the child learns its session.
    childOptions.logindSession = session.objectPath;
    return SessionSpawn::spawn(executable, childArguments(executable, childOptions, writeFD), environment, writeFD,
                               *account);
}

}  // namespace

void runParent(const NotifyOptions& options) {
    int fds[2];
    // Close-on-exec from the start; each way of spawning clears it for the write end in the child
    // alone.
    if (::pipe2(fds, O_CLOEXEC) != 0) exitWith(ExitCode::internalError, "Could not create the handshake pipe.");
    UniqueFd readEnd = aboveStandardStreams(UniqueFd(fds[0]));
    UniqueFd writeEnd = aboveStandardStreams(UniqueFd(fds[1]));
    if (!readEnd || !writeEnd) exitWith(ExitCode::internalError, "Could not create the handshake pipe.");

    std::string executable = ownExecutablePath();
    if (executable.empty()) exitWith(ExitCode::internalError, "Could not determine our own executable path.");

    int rc = showsInAnotherSession(options)
                 ? spawnInSession(executable, options, writeEnd.get())
                 : spawnChild(executable, childArguments(executable, options, writeEnd.get()), writeEnd.get());
    if (rc != 0) {
        exitWith(ExitCode::internalError, "Could not spawn the toast process (" + std::to_string(rc) + ").");
    }
    // Ours closed, the child's end alone keeps the pipe open: its exit ends the read.
    writeEnd.reset();

    auto line = readLine(readEnd.get(), std::chrono::steady_clock::now() + handshakeTimeout());
    readEnd.reset();
    if (line) {
        if (auto decoded = Handshake::decode(*line)) exitWith(decoded->first, decoded->second);
    }
    exitWith(ExitCode::internalError, "The toast process exited without reporting.");
}

std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    std::string buffer;
    // Whole milliseconds, rounded down: with 0.9 ms left this is 0 and the wait is over.
    auto remaining = [&] { return duration_cast<milliseconds>(deadline - steady_clock::now()).count(); };
    if (remaining() <= 0) return std::nullopt;
    while (true) {
        pollfd entry{fd, POLLIN, 0};
        // poll takes a negative timeout as endless, hence the floor of 0; the ceiling keeps the
        // cast to int from overflowing.
        int timeout = static_cast<int>(std::min<long long>(std::max<long long>(remaining(), 0), INT_MAX));
        int ready = ::poll(&entry, 1, timeout);
        // An interrupted poll falls through to the deadline check at the end of the loop and tries
        // again with the time left.
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready == 0) return std::nullopt;
        if (ready > 0) {
            char byte;
            ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && errno != EINTR) return std::nullopt;
            // End of file closes a line as a line feed does, so a report cut off before its feed
            // still counts.
            if (n == 0 || (n == 1 && byte == '\n')) {
                if (buffer.empty() || !isValidUTF8(buffer)) return std::nullopt;
                return buffer;
            }
            if (n == 1) {
                // Checked before the append: 4096 bytes pass, and a 4097th that is not the line
                // feed fails the line.
                if (buffer.size() >= Handshake::maxLineBytes) return std::nullopt;
                buffer += byte;
            }
        }
        if (remaining() <= 0) return std::nullopt;
    }
}

// setsid takes the child out of the caller's terminal session. With SIGPIPE ignored, writing a
// report after the parent has gone fails with an error instead of killing the child.
void runChild(const NotifyOptions& options, const ChildHooks& hooks) {
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    if (!options.handshakeFD) std::exit(rawValue(ExitCode::internalError));
    Handshake handshake(*options.handshakeFD);

    // Only the host is logged, not the whole URL.
    logger().notice("target host " + options.url.host().value_or("?"));
    if (options.logindSession) logger().notice("in session " + *options.logindSession);

    // Stays alive until the process ends, as std::exit does not destroy locals; an earlier end
    // would close the descriptor and free the lock.
    auto lock = NotificationLock::acquire(NotificationLock::path());
    if (std::holds_alternative<NotificationLock::Busy>(lock)) {
        handshake.send(ExitCode::anotherDisplayed, "Another notification is already displayed.");
        std::exit(rawValue(ExitCode::anotherDisplayed));
    }
    if (auto* failed = std::get_if<NotificationLock::Failed>(&lock)) {
        handshake.send(ExitCode::internalError,
                       "Could not take the notification lock (errno " + std::to_string(failed->error) + ").");
        std::exit(rawValue(ExitCode::internalError));
    }

    int lockFD = std::get<NotificationLock::Held>(lock).fd.get();
    if (hooks.screenIsLocked && hooks.screenIsLocked()) {
        NotificationLock::release(lockFD);
        handshake.send(ExitCode::screenLocked, "The screen is locked.");
        std::exit(rawValue(ExitCode::screenLocked));
    }

    if (hooks.runApplication) hooks.runApplication(options, handshake, logger(), lockFD);
    NotificationLock::release(lockFD);
    // Reached when the application's loop ends by itself or there is no hook; no report is sent
    // here.
    std::exit(rawValue(ExitCode::internalError));
}

}  // namespace torvane::NotifyCommand
