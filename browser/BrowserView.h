#pragma once
// What the window's core asks of the toolkit: the web view, the window around
// it with its loading overlay, the enrollment sheet, and the user's default
// handlers. The WebKitGTK adapter implements it; tests drive a stand-in.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "browser/UnreachablePage.h"
#include "platform/Url.h"

namespace torvane {

class BrowserView {
public:
    virtual ~BrowserView() = default;

    // The page.
    virtual void load(const Url& url) = 0;
    virtual void reload() = 0;
    virtual void stopLoading() = 0;
    virtual std::optional<Url> currentURL() const = 0;
    // The script's value when it is a string; nothing otherwise or on an error.
    virtual void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) = 0;
    // Our own page in place of a page that could not be loaded. The view keeps
    // reporting `failedURL` as its URL meanwhile; the page's load is its own
    // (reported as didShowUnreachablePage, never as a page of the server).
    virtual void showUnreachablePage(UnreachableReason reason, const std::optional<std::string>& host,
                                     const Url& failedURL) = 0;

    // The window around it: created around the existing page, sized from the
    // saved frame or the work area, shown and made the key window.
    virtual bool hasWindow() const = 0;
    virtual void openWindow(std::string_view title) = 0;
    virtual void presentWindow() = 0;
    virtual bool isWindowVisible() const = 0;
    virtual void setWindowTitle(std::string_view title) = 0;
    virtual void showOverlay() = 0;
    virtual void fadeOutOverlay(std::function<void()> done) = 0;
    virtual void removeOverlay() = 0;

    // The enrollment sheet over the window.
    virtual bool hasEnrollmentSheet() const = 0;
    // Opens the sheet with the URL, or loads the URL in the open one.
    virtual void presentEnrollmentSheet(const Url& url) = 0;
    virtual void reloadEnrollmentSheet() = 0;
    virtual void stopEnrollmentSheetLoading() = 0;

    // The user's default handlers (browser, mail program, authenticator).
    virtual void openOutside(const Url& url) = 0;
    // A downloaded configuration profile: to the application registered for
    // profiles, else shown in the file manager.
    virtual void openProfile(const std::string& path) = 0;
};

}  // namespace torvane
