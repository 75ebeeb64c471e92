#pragma once
// The window process's side of the socket to the primary (see
// app/gio/WindowProcess.h): commands from the primary drive the real window;
// the window's events and state go back. The process ends when the primary
// says so or the socket closes.
#include <glib.h>

#include <functional>
#include <memory>
#include <optional>

#include "browser/BrowserWindow.h"
#include "browser/WindowProtocol.h"

namespace torvane::gtk {

class WindowChild : public std::enable_shared_from_this<WindowChild> {
public:
    struct Environment {
        std::function<std::shared_ptr<BrowserWindow>()> makeWindow;
        // Whether one of the process's windows has the focus.
        std::function<bool()> isActive;
        // Ends the process's main loop.
        std::function<void()> quit;
    };
    // fd: this process's end of the socket, owned from here on.
    static std::shared_ptr<WindowChild> create(int fd, Environment environment);
    ~WindowChild();
    WindowChild(const WindowChild&) = delete;
    WindowChild& operator=(const WindowChild&) = delete;

    // Starts reading commands; main loop running.
    void start();
    void send(const WindowProtocol::Event& event);
    // Sends the window's state when it changed since last sent.
    void reportState();
    // Tears the window (and its web view) down.
    void closeWindow();

private:
    WindowChild(int fd, Environment environment);
    void handle(const WindowProtocol::Command& command);
    bool readCommands();
    BrowserWindow& window();

    int fd_;
    Environment environment_;
    guint watch_ = 0;
    WindowProtocol::LineReader reader_;
    std::shared_ptr<BrowserWindow> window_;
    std::optional<WindowProtocol::WindowState> reported_;
};

}  // namespace torvane::gtk
