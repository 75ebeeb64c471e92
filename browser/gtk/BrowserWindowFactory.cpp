/*
 * Builds the browser window from its collaborators, giving it a steady clock and a maker for its
 * WebKit view.
 */
#include "browser/gtk/BrowserWindowFactory.h"

namespace torvane::gtk {

std::shared_ptr<BrowserWindow> makeBrowserWindow(std::shared_ptr<MainLoop> mainLoop, std::shared_ptr<HttpClient> http,
                                                 WebKitBrowserView::Options options) {
    BrowserWindow::Environment environment;
    environment.mainLoop = std::move(mainLoop);
    environment.http = std::move(http);
    environment.now = [] { return std::chrono::steady_clock::now(); };
    // Captures options by copy, because the window may call this after makeBrowserWindow has
    // returned and its parameter is gone.
    environment.makeView = [options](std::weak_ptr<BrowserWindow> owner) -> std::unique_ptr<BrowserView> {
        return std::make_unique<WebKitBrowserView>(std::move(owner), options);
    };
    return BrowserWindow::create(std::move(environment));
}

}  // namespace torvane::gtk
