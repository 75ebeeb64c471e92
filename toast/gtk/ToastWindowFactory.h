#pragma once
// Builds a toast on GTK and WebKitGTK.
#include <chrono>
#include <memory>
#include <string>

#include "platform/Log.h"
#include "platform/Url.h"
#include "toast/ToastWindow.h"
#include "toast/gtk/ToastWebKitView.h"

namespace torvane::gtk {

struct ToastWindowOptions {
    ToastWebKitView::Options webView;
    ToastTiming timing;
    std::chrono::milliseconds fadeDuration = std::chrono::milliseconds(350);
};

// The bridge extension's directory: "toast-web-extension" next to the module
// (or program) this code is linked into.
std::string toastExtensionDirectory();

// The options the shipped program uses.
ToastWindowOptions defaultToastWindowOptions();

std::shared_ptr<ToastWindow> makeToastWindow(const Url& url, const log::Logger& logger,
                                             const ToastWindowOptions& options = defaultToastWindowOptions());

}  // namespace torvane::gtk
