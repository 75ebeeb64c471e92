#pragma once
// The browser window as the device service drives it: the operations and
// callbacks the service uses, nothing more. The WebKit window implements it;
// tests drive a stand-in.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Url.h"

namespace torvane {

class BrowserWindowInterface {
public:
    static constexpr std::string_view windowTitle = "Torvane Desktop";

    virtual ~BrowserWindowInterface() = default;

    // The page failed (load error, 401/403, the server's error page). Main thread.
    std::function<void()> onNavigationError;
    // A newly created window was shown. Main thread.
    std::function<void()> onWindowShow;
    // The user pressed "Try Again" on the window's page for an unreachable server. Main thread.
    std::function<void()> onRetryRequested;

    // Loads the URL without showing anything.
    virtual void preload(const Url& url) = 0;
    // Brings the window to the front, creating it around the loaded page if needed.
    virtual void show(std::string_view title) = 0;
    void show() { show(windowTitle); }
    // Loads the URL in the existing page view; the window is not shown.
    virtual void reload(const Url& url) = 0;
    // Reloads whatever is shown.
    virtual void reloadCurrent() = 0;
    // Runs the script once after the next finished load of a server page,
    // replacing any script still waiting.
    virtual void runOnNextLoad(const std::string& script) = 0;
    // The page view exists (a page was preloaded and not torn down).
    virtual bool isAvailable() const = 0;
    // The window exists and is on screen.
    virtual bool isWindowVisible() const = 0;
    // The window shows its own page for a page that could not be loaded.
    virtual bool isShowingUnreachablePage() const = 0;
    // While that page shows and no load is under way, loads the page that
    // failed again; true when a load was started. Safe to call at any time.
    virtual bool retryUnreachablePage() = 0;
};

using BrowserWindowFactory = std::function<std::shared_ptr<BrowserWindowInterface>()>;

}  // namespace torvane
