/*
 * Turns command lines read from a socket into calls on a browser window and writes the window's
 * events and state back. start() puts a watch on the socket; readCommands() drains it, and
 * handle() passes each command to the window, which is created on first need. Replies go through
 * send(), with reportState() leaving out states that have not changed. A Quit command, a closed
 * socket or unusable input ends the main loop through environment_.quit.
 */
#include "app/gtk/WindowChild.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Log.h"
#include "platform/gtk/WindowActivation.h"

namespace torvane::gtk {
using WindowProtocol::logger;

std::shared_ptr<WindowChild> WindowChild::create(int fd, Environment environment) {
    return std::shared_ptr<WindowChild>(new WindowChild(fd, std::move(environment)));
}

WindowChild::WindowChild(int fd, Environment environment) : fd_(fd), environment_(std::move(environment)) {}

// The watch goes before the descriptor is closed, so the main loop never polls a closed
// descriptor. Callbacks fired while the window is torn down find the weak pointer expired and send
// nothing.
WindowChild::~WindowChild() {
    if (watch_) g_source_remove(watch_);
    closeWindow();
    if (fd_ >= 0) ::close(fd_);
}

void WindowChild::closeWindow() { window_.reset(); }

void WindowChild::start() {
    g_unix_set_fd_nonblocking(fd_, TRUE, nullptr);
    auto* owner = new std::weak_ptr<WindowChild>(weak_from_this());
    watch_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto self = static_cast<std::weak_ptr<WindowChild>*>(data)->lock();
            if (!self) return G_SOURCE_REMOVE;
            if (self->readCommands()) return G_SOURCE_CONTINUE;
            // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared first; otherwise
            // the destructor would remove a source that no longer exists.
            self->watch_ = 0;
            self->environment_.quit();
            return G_SOURCE_REMOVE;
        },
        owner, +[](gpointer data) { delete static_cast<std::weak_ptr<WindowChild>*>(data); });
}

BrowserWindow& WindowChild::window() {
    if (window_) return *window_;
    window_ = environment_.makeWindow();
    std::weak_ptr<WindowChild> weak = weak_from_this();
    // Each callback sends its event before the state, so the primary learns what happened before
    // it sees the result.
    auto forward = [weak](WindowProtocol::Event event) {
        return [weak, event] {
            if (auto self = weak.lock()) {
                self->send(event);
                self->reportState();
            }
        };
    };
    window_->onNavigationError = forward(WindowProtocol::NavigationError{});
    window_->onWindowShow = forward(WindowProtocol::WindowShown{});
    window_->onRetryRequested = forward(WindowProtocol::RetryRequested{});
    window_->onWindowClose = forward(WindowProtocol::WindowClosed{});
    return *window_;
}

bool WindowChild::readCommands() {
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n == 0) return false;  // the primary is gone
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket is non-blocking, so this means it is drained for now and the complete
            // lines can be handled.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        if (!reader_.append(std::string_view(buffer, std::size_t(n)))) return false;
    }
    while (auto line = reader_.nextLine()) {
        auto command = WindowProtocol::parseCommand(*line);
        if (!command) {
            logger().error("The primary process sent a line that is no command");
            return false;
        }
        // Commands before Quit have already run; any lines after it are dropped.
        if (std::holds_alternative<WindowProtocol::Quit>(*command)) return false;
        handle(*command);
    }
    return !reader_.broken();
}

void WindowChild::handle(const WindowProtocol::Command& command) {
    using namespace WindowProtocol;
    if (auto* preload = std::get_if<Preload>(&command)) {
        window().preload(preload->url);
    } else if (auto* show = std::get_if<Show>(&command)) {
        // The identifiers are set before show() so that they are in place when the window is
        // presented.
        WindowActivation::setLaunchIdentifiers(show->startupId.c_str(), show->activationToken.c_str());
        window().show(show->title);
    } else if (auto* reload = std::get_if<Reload>(&command)) {
        window().reload(reload->url);
    } else if (std::holds_alternative<ReloadCurrent>(command)) {
        window().reloadCurrent();
    } else if (auto* script = std::get_if<RunOnNextLoad>(&command)) {
        window().runOnNextLoad(script->script);
    } else if (std::holds_alternative<RetryUnreachablePage>(command)) {
        window().retryUnreachablePage();
    }
    reportState();
}

void WindowChild::reportState() {
    WindowProtocol::WindowState state;
    if (window_) {
        state.available = window_->isAvailable();
        state.visible = window_->isWindowVisible();
        state.unreachable = window_->isShowingUnreachablePage();
    }
    state.active = environment_.isActive && environment_.isActive();
    // reported_ is empty at first and equals no state, so the first report is always sent.
    if (reported_ == state) return;
    reported_ = state;
    send(state);
}

void WindowChild::send(const WindowProtocol::Event& event) {
    if (fd_ < 0) return;
    std::string line = WindowProtocol::format(event);
    std::size_t written = 0;
    while (written < line.size()) {
        // The kernel may take only part of a line: if 40 of 60 bytes go out, the next pass sends
        // the remaining 20 from offset 40. MSG_NOSIGNAL turns a closed peer into an error return
        // where SIGPIPE would end the process.
        ssize_t n = ::send(fd_, line.data() + written, line.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += std::size_t(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Lines are small and the primary reads at once.
            g_usleep(1000);
        } else {
            return;  // the primary is gone: the read side ends the process
        }
    }
}

}  // namespace torvane::gtk
