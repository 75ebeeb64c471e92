#pragma once
// The dock application's window as the primary process sees it: the window
// runs in a process of its own (TorvaneDesktop --window-process), started on
// the first load or show and driven over a socket pair with the line protocol
// of browser/WindowProtocol.h. The primary never loads GTK or WebKit; once the
// window has been off screen for the grace period the window process is ended,
// and with it WebKit's web and network processes. The next show starts a new
// one, which builds the window again around the page last asked for.
//
// The synchronous queries answer from the state the window process last
// reported. Main thread only.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/BrowserWindowInterface.h"
#include "browser/WindowProtocol.h"
#include "platform/MainLoop.h"

namespace torvane::gio {

class WindowProcess final : public BrowserWindowInterface, public std::enable_shared_from_this<WindowProcess> {
public:
    static constexpr std::chrono::seconds defaultGracePeriod{120};
    // The grace period in whole seconds, for tests and measurements; read once at start.
    static constexpr const char* gracePeriodVariable = "TORVANE_WINDOW_GRACE_SECONDS";
    static std::chrono::milliseconds gracePeriodFromEnvironment();

    struct Options {
        std::string executable;  // this program
        std::chrono::milliseconds gracePeriod = defaultGracePeriod;
    };
    static std::shared_ptr<WindowProcess> create(std::shared_ptr<MainLoop> mainLoop, Options options);
    ~WindowProcess() override;
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    // The window's menu: View › Reload Page and Quit.
    std::function<void()> onReloadRequested;
    std::function<void()> onQuitRequested;

    // The launch being handled carried these (either may be empty); given to the next show only.
    void setLaunchIdentifiers(std::string startupId, std::string activationToken);
    // Whether the window (or its sheet) has the focus, as last reported.
    bool isWindowActive() const;
    // The window process's id, or 0 when none runs.
    pid_t windowProcessId() const;

    // BrowserWindowInterface.
    void preload(const Url& url) override;
    void show(std::string_view title) override;
    using BrowserWindowInterface::show;
    void reload(const Url& url) override;
    void reloadCurrent() override;
    void runOnNextLoad(const std::string& script) override;
    bool isAvailable() const override { return home_.has_value(); }
    bool isWindowVisible() const override;
    bool isShowingUnreachablePage() const override;
    bool retryUnreachablePage() override;

private:
    struct Child;
    WindowProcess(std::shared_ptr<MainLoop> mainLoop, Options options);

    // Starts the window process when none runs; false when it cannot be started.
    bool ensureChild();
    void send(const WindowProtocol::Command& command);
    void handle(const WindowProtocol::Event& event);
    // Reads what the window process wrote; false when the connection is to be dropped.
    bool readEvents();
    // Ends the window process (it is told to quit; its socket closes).
    void endChild();
    // A window process that ended in failure without a word while its window
    // was wanted (it could not open the display, say) is started again a
    // second later, twice at most until one has spoken.
    void restartAfterSilentFailure(pid_t ended);
    // The window is off screen: the window process ends after the grace period
    // unless the window is shown again by then.
    void updateGraceTimer();

    std::shared_ptr<MainLoop> mainLoop_;
    Options options_;
    std::unique_ptr<Child> child_;
    // The page the window shows or is to show: the last one loaded.
    std::optional<Url> home_;
    // A script for the next load, kept while no window process runs.
    std::optional<std::string> pendingScript_;
    std::string startupId_;
    std::string activationToken_;
    std::unique_ptr<Timer> grace_;
    // Shown and not closed since: no grace period runs, whatever the state on the way says.
    bool windowWanted_ = false;
    // The title of the last show, for a start again.
    std::string title_;
    // The window process that ended without a word while its window was wanted.
    pid_t silentlyEnded_ = 0;
    int restarts_ = 0;
    std::unique_ptr<Timer> restart_;
    static constexpr int maxRestarts = 2;
};

}  // namespace torvane::gio
