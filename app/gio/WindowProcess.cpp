/*
 * Runs the window in a separate process and exchanges lines with it over a socket pair, driven by
 * main loop watches. Commands leave through send, and ensureChild starts a process when preload or
 * show needs one. Events come back through the read watch to readEvents and handle, which update
 * the child's last reported state and call the owner's callbacks. endChild drops the process on
 * destruction, after a failure, or when the grace timer finds no window wanted or visible. A
 * failed send also drops child_, so code that sends must test it again afterwards.
 */
#include "app/gio/WindowProcess.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/SpawnActions.h"
#include "platform/StartupTrace.h"
#include "platform/Text.h"

extern char** environ;

namespace torvane::gio {
using WindowProtocol::logger;

// The running window process: its id, our end of the socket and what it last reported.
struct WindowProcess::Child {
    pid_t pid = 0;
    int fd = -1;
    guint readWatch = 0;
    guint exitWatch = 0;
    WindowProtocol::LineReader reader;
    WindowProtocol::WindowState state;
    bool heard = false;  // it has sent an event

    ~Child() {
        if (readWatch) g_source_remove(readWatch);
        if (fd >= 0) ::close(fd);
        // The exit watch stays: it reaps the process when it ends.
    }
};

// The variable holds whole seconds, so "30" gives 30000 ms. An unset, unreadable or negative value
// falls back to the default, while 0 is accepted.
std::chrono::milliseconds WindowProcess::gracePeriodFromEnvironment() {
    const char* value = std::getenv(gracePeriodVariable);
    if (!value) return defaultGracePeriod;
    auto seconds = parseInt32(value);
    if (!seconds || *seconds < 0) return defaultGracePeriod;
    return std::chrono::seconds(*seconds);
}

// Instances have to be owned by a shared_ptr: the watches and timers hold weak_from_this(), which
// would be empty otherwise.
std::shared_ptr<WindowProcess> WindowProcess::create(std::shared_ptr<MainLoop> mainLoop, Options options) {
    return std::shared_ptr<WindowProcess>(new WindowProcess(std::move(mainLoop), std::move(options)));
}

WindowProcess::WindowProcess(std::shared_ptr<MainLoop> mainLoop, Options options)
    : mainLoop_(std::move(mainLoop)), options_(std::move(options)) {}

WindowProcess::~WindowProcess() { endChild(); }

void WindowProcess::setLaunchIdentifiers(std::string startupId, std::string activationToken) {
    startupId_ = std::move(startupId);
    activationToken_ = std::move(activationToken);
}

bool WindowProcess::isWindowActive() const { return child_ && child_->state.active; }
pid_t WindowProcess::windowProcessId() const { return child_ ? child_->pid : 0; }
bool WindowProcess::isWindowVisible() const { return child_ && child_->state.visible; }
bool WindowProcess::isShowingUnreachablePage() const { return child_ && child_->state.unreachable; }

void WindowProcess::preload(const Url& url) {
    home_ = url;
    if (child_) {
        send(WindowProtocol::Preload{url});
        return;
    }
    ensureChild();  // loads home_
}

void WindowProcess::show(std::string_view title) {
    title_ = std::string(title);
    // When no process can be started, the launch identifiers stay stored for the next show;
    // otherwise the Show command below uses them up.
    if (!ensureChild()) return;
    // Until the window reports it closed, whatever its state says on the way.
    windowWanted_ = true;
    // ensureChild may just have started the grace timer for a process with no window; this stops
    // it.
    updateGraceTimer();
    send(WindowProtocol::Show{std::string(title), std::exchange(startupId_, {}), std::exchange(activationToken_, {})});
}

void WindowProcess::reload(const Url& url) {
    home_ = url;
    // Without a window process the page is loaded when the window is next shown.
    if (child_) send(WindowProtocol::Reload{url});
}

void WindowProcess::reloadCurrent() {
    if (!child_) return;
    send(WindowProtocol::ReloadCurrent{});
}

void WindowProcess::runOnNextLoad(const std::string& script) {
    if (child_) {
        send(WindowProtocol::RunOnNextLoad{script});
    } else {
        pendingScript_ = script;
    }
}

bool WindowProcess::retryUnreachablePage() {
    if (!child_) return false;
    // The window itself decides whether a load starts (only while its page for an unreachable server shows).
    send(WindowProtocol::RetryUnreachablePage{});
    // The answer is the last state reported, not the outcome of this command. child_ is tested
    // again because a failed send drops it.
    return child_ && child_->state.unreachable;
}

bool WindowProcess::ensureChild() {
    if (child_) return true;
    if (options_.executable.empty()) return false;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        logger().error(std::string("Cannot start the window: ") + std::strerror(errno));
        return false;
    }
    int ours = fds[0];
    int theirs = fds[1];
    std::string fdText = std::to_string(theirs);
    std::vector<std::string> arguments{options_.executable, "--window-process", "--ipc-fd", fdText};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnActions actions;
    int rc = actions.status();
    if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Kept under its number with close-on-exec cleared; the streams are inherited (one log for both).
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), theirs, theirs);
    pid_t pid = 0;
    startup::mark("window process asked for");
    // posix_spawn returns its error number, hence rc in the message below. Their end is then
    // closed either way: while this process held it, the window process could end without our end
    // seeing end-of-file.
    if (rc == 0) rc = posix_spawn(&pid, options_.executable.c_str(), actions.get(), nullptr, argv.data(), environ);
    ::close(theirs);
    if (rc != 0) {
        ::close(ours);
        logger().error(std::string("Cannot start the window: ") + std::strerror(rc));
        return false;
    }
    g_unix_set_fd_nonblocking(ours, TRUE, nullptr);
    child_ = std::make_unique<Child>();
    child_->pid = pid;
    child_->fd = ours;

    // The weak pointer keeps a pending watch from prolonging the owner's life, and the pid tells a
    // watch whether child_ is still the process it was made for.
    struct WatchData {
        std::weak_ptr<WindowProcess> owner;
        pid_t pid;
    };
    auto* readData = new WatchData{weak_from_this(), pid};
    child_->readWatch = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, ours, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto* watch = static_cast<WatchData*>(data);
            auto self = watch->owner.lock();
            if (!self || !self->child_ || self->child_->pid != watch->pid) return G_SOURCE_REMOVE;
            if (self->readEvents()) return G_SOURCE_CONTINUE;
            // Our end is closed with the child record; the source must not be removed twice.
            self->child_->readWatch = 0;
            self->endChild();
            return G_SOURCE_REMOVE;
        },
        readData, +[](gpointer data) { delete static_cast<WatchData*>(data); });
    auto* exitData = new WatchData{weak_from_this(), pid};
    child_->exitWatch = g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        +[](GPid ended, gint status, gpointer data) {
            g_spawn_close_pid(ended);
            // status is the raw wait status, so an exit code of 1 is logged as 256.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                logger().error("The window process ended with status " + std::to_string(status));
            }
            auto* watch = static_cast<WatchData*>(data);
            auto self = watch->owner.lock();
            if (!self) return;
            if (self->child_ && self->child_->pid == ended) self->endChild();
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) self->restartAfterSilentFailure(ended);
        },
        exitData, +[](gpointer data) { delete static_cast<WatchData*>(data); });

    // The script goes first, because it must already be known when Preload starts the next load.
    if (pendingScript_) send(WindowProtocol::RunOnNextLoad{*std::exchange(pendingScript_, std::nullopt)});
    if (home_) send(WindowProtocol::Preload{*home_});
    // A process started by preload alone is on the clock from here, so it ends if no show follows
    // within the grace period.
    updateGraceTimer();
    return true;
}

// Writes one whole line or gives the child up: after a partial line the next command would run
// into its remains. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
// that could end this process.
void WindowProcess::send(const WindowProtocol::Command& command) {
    if (!child_) return;
    std::string line = WindowProtocol::format(command);
    // A line is small and the window process reads at once; wait for room rather than drop a command.
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::send(child_->fd, line.data() + written, line.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(child_->fd, &writable);
            timeval bound{5, 0};
            if (::select(child_->fd + 1, nullptr, &writable, nullptr, &bound) <= 0) break;
        } else {
            break;
        }
    }
    if (written < line.size()) {
        logger().error("The window process stopped listening");
        endChild();
    }
}

// False means the connection is finished and the read watch must end the child; true keeps the
// watch. Bytes are collected first and split afterwards, since one read may hold several events or
// only part of one.
bool WindowProcess::readEvents() {
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(child_->fd, buffer, sizeof buffer);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        if (!child_->reader.append(std::string_view(buffer, std::size_t(n)))) return false;
        if (std::size_t(n) < sizeof buffer) break;
    }
    while (child_) {
        auto line = child_->reader.nextLine();
        if (!line) return !child_->reader.broken();
        auto event = WindowProtocol::parseEvent(*line);
        if (!event) {
            logger().error("The window process sent a line that is no event");
            return false;
        }
        pid_t pid = child_->pid;
        handle(*event);
        // A handler may have ended this window process (Quit) or started another.
        if (!child_ || child_->pid != pid) return true;
    }
    return true;
}

void WindowProcess::handle(const WindowProtocol::Event& event) {
    using namespace WindowProtocol;
    // Any event proves that the process got as far as talking, so its end no longer counts as a
    // silent failure and the restart count begins again. The callbacks below come last in their
    // branches because they may drop child_.
    child_->heard = true;
    restarts_ = 0;
    if (auto* state = std::get_if<WindowState>(&event)) {
        child_->state = *state;
        updateGraceTimer();
    } else if (std::holds_alternative<WindowShown>(event)) {
        if (onWindowShow) onWindowShow();
    } else if (std::holds_alternative<WindowClosed>(event)) {
        // The state is cleared here as well, so the grace timer can start without waiting for a
        // WindowState event.
        windowWanted_ = false;
        child_->state.visible = false;
        child_->state.active = false;
        updateGraceTimer();
    } else if (std::holds_alternative<NavigationError>(event)) {
        if (onNavigationError) onNavigationError();
    } else if (std::holds_alternative<RetryRequested>(event)) {
        if (onRetryRequested) onRetryRequested();
    } else if (std::holds_alternative<ReloadRequested>(event)) {
        if (onReloadRequested) onReloadRequested();
    } else if (std::holds_alternative<QuitRequested>(event)) {
        if (onQuitRequested) onQuitRequested();
    }
}

void WindowProcess::updateGraceTimer() {
    if (!child_ || windowWanted_ || child_->state.visible) {
        grace_.reset();
        return;
    }
    // A running timer is left alone, so repeated state reports without a window do not push the
    // end back.
    if (grace_) return;
    std::weak_ptr<WindowProcess> weak = weak_from_this();
    grace_ = mainLoop_->schedule(options_.gracePeriod, [weak] {
        auto self = weak.lock();
        if (!self || !self->child_ || self->windowWanted_ || self->child_->state.visible) return;
        logger().notice("The window has been closed for a while: its process ends");
        self->endChild();
    });
}

void WindowProcess::endChild() {
    grace_.reset();
    const bool wanted = std::exchange(windowWanted_, false);
    if (!child_) return;
    // child_ is emptied first, so this object already counts as having no window process. The
    // local record closes the socket on return, after Quit has been tried.
    auto child = std::move(child_);
    // Only the pid is noted, for a window that was wanted from a process that sent no event.
    // Whether it failed is known once the exit watch delivers the status.
    if (wanted && !child->heard) silentlyEnded_ = child->pid;
    // Told in so many words; a window process that no longer reads ends when the socket closes.
    std::string line = WindowProtocol::format(WindowProtocol::Quit{});
    [[maybe_unused]] auto ignored = ::send(child->fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Called from the exit watch, after endChild has noted the pid. With restarts_ at 0, a first
// silent failure makes it 1 and calls show a second later with the stored title. Silent failures
// in a row stop at maxRestarts, until an event sets the count back to 0.
void WindowProcess::restartAfterSilentFailure(pid_t ended) {
    if (ended != std::exchange(silentlyEnded_, 0) || child_ || restarts_ >= maxRestarts) return;
    ++restarts_;
    std::weak_ptr<WindowProcess> weak = weak_from_this();
    restart_ = mainLoop_->schedule(std::chrono::seconds(1), [weak] {
        auto self = weak.lock();
        if (!self || self->child_) return;
        logger().notice("Starting the window process again");
        self->show(self->title_);
    });
}

}  // namespace torvane::gio
