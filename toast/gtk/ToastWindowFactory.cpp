/*
 * Assembles a toast from its GTK parts. The web view comes first because the panel wraps its
 * widget; both then go into a ToastPlatform beside callbacks for hot keys and links, which
 * ToastWindow::create receives with a main loop. Default options locate the web extension from
 * this code's own place on disk.
 */
#include "toast/gtk/ToastWindowFactory.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include "platform/gtk/GLibMainLoop.h"
#include "toast/gtk/BreakglassHotKey.h"
#include "toast/gtk/CardFocusHotKey.h"
#include "toast/gtk/KeyablePanel.h"

namespace torvane::gtk {

std::string toastExtensionDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&toastExtensionDirectory), &info) == 0 || !info.dli_fname) return {};
    std::string file = info.dli_fname;
    // A bare name would be resolved below against the working directory, so the result is empty
    // instead.
    if (file.find('/') == std::string::npos) return {};
    // Makes the path absolute and folds dot segments without following symbolic links:
    // /opt/a/bin/../lib/x.so yields /opt/a/lib/toast-web-extension.
    GUniquePtr<char> real(g_canonicalize_filename(file.c_str(), nullptr));
    std::string path = real.get();
    return path.substr(0, path.rfind('/')) + "/toast-web-extension";
}

ToastWindowOptions defaultToastWindowOptions() {
    ToastWindowOptions options;
    options.webView.extensionDirectory = toastExtensionDirectory();
    return options;
}

std::shared_ptr<ToastWindow> makeToastWindow(const Url& url, const log::Logger& logger,
                                             const ToastWindowOptions& options) {
    auto webView = std::make_shared<ToastWebKitView>(options.webView);
    auto panel = std::make_shared<KeyablePanel>(webView->widget(), options.fadeDuration);
    ToastPlatform platform;
    platform.webView = webView;
    platform.panel = panel;
    platform.registerBreakglass = [](const log::Logger& log, std::function<void()> action) {
        return std::make_unique<BreakglassHotKey>(log, std::move(action));
    };
    // Held weakly so the hot key does not keep the panel alive; once it is gone, a press does
    // nothing.
    platform.registerKeyboardFocus = [weakPanel = std::weak_ptr<KeyablePanel>(panel)](const log::Logger& log) {
        return std::make_unique<CardFocusHotKey>(log, [weakPanel](guint32 eventTime) {
            if (auto shown = weakPanel.lock()) shown->takeKeyboard(eventTime);
        });
    };
    // The logger is captured by copy because this callback can run after the caller's reference
    // has ended.
    platform.openExternally = [logger](const Url& target) {
        GErrorOut error;
        if (!g_app_info_launch_default_for_uri(target.absoluteString().c_str(), nullptr, error.out())) {
            logger.error(std::string("could not open a link in the default program: ") + error.message());
        }
    };
    return ToastWindow::create(url, logger, std::move(platform), std::make_shared<GLibMainLoop>(), options.timing);
}

}  // namespace torvane::gtk
