#pragma once
// The dock application's window as the service gets it: the window's core
// over the WebKitGTK view.
#include <memory>

#include "browser/BrowserWindow.h"
#include "browser/gtk/WebKitBrowserView.h"

namespace torvane::gtk {

std::shared_ptr<BrowserWindow> makeBrowserWindow(std::shared_ptr<MainLoop> mainLoop, std::shared_ptr<HttpClient> http,
                                                 WebKitBrowserView::Options options = {});

}  // namespace torvane::gtk
