#pragma once
// What the toast needs of the desktop, split by concern: the web view that
// renders the page, the panel that holds the card, and the break-glass hot key.
// The shipped program implements them on GTK and WebKitGTK (toast/gtk/);
// tests drive fakes.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Log.h"
#include "platform/Url.h"
#include "toast/ToastGeometry.h"

namespace torvane {

class ToastWebView {
public:
    virtual ~ToastWebView() = default;

    // Events, on the main thread, to whichever callbacks the owner set; none after detach().

    // A post on the bridge channel, tagged in the sender's own process with
    // whether it came from the main frame and with the sender's `self.origin`.
    std::function<void(bool isMainFrame, const std::string& origin, const std::string& bodyJSON)> onBridgeMessage;
    // The web-process half of the bridge is loaded in the page's process.
    std::function<void()> onBridgeLoaded;
    std::function<void()> onLoadFinished;
    std::function<void(const std::string& domain, long code, bool isCancellation, const std::string& description)>
        onLoadFailed;
    // Whether the navigation may go on in the toast; unset, nothing may.
    std::function<bool(const std::string& url, bool userActivatedLink)> onDecideNavigationAction;
    std::function<bool(bool isMainFrameMainResource, bool isHTTP, int statusCode)> onDecideNavigationResponse;
    // A link with a target or a script asking for a window; no window is ever opened.
    std::function<void(const std::string& url)> onNewWindowRequested;

    virtual void load(const Url& url) = 0;
    virtual void stopLoading() = 0;
    // Evaluates the script in the page; the result when it is a string, else nothing.
    virtual void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) = 0;
    // Stops delivering events and removes the bridge channel.
    virtual void detach() = 0;
};

class ToastPanel {
public:
    virtual ~ToastPanel() = default;
    // Visible frames (bottom-left origin, the whole screen space): of the screen
    // under the pointer, else the main one, else the first; nothing without
    // screens. The screen chosen here stays the panel's screen.
    virtual std::optional<ToastGeometry::Rect> visibleFrameForShowing() = 0;
    // Of the panel's screen (the one chosen for showing), else the main one.
    virtual std::optional<ToastGeometry::Rect> visibleFrameOfPanelScreen() = 0;
    // Lays out shadow plate, card and web view (and the clickable area) for the card size.
    virtual void layoutCard(ToastGeometry::Size cardSize) = 0;
    // Puts the card of that size 16 points from the right and bottom edges of
    // the visible frame (ToastGeometry::panelLayout, with the halo the desktop
    // can show), and keeps it there while the desktop changes.
    virtual void place(const ToastGeometry::Rect& visibleFrame, ToastGeometry::Size cardSize) = 0;
    // Maps the window fully transparent (opacity 0) and above others, without
    // activating the program; keyboard to the page. ("Order front" is the
    // design's word for raising a window to the top of the stack.) Calls
    // onFirstFramePresented once the desktop has put the window's first frame
    // on the screen; until then a new layout waits (a compositor holding a
    // window that changes size before its first frame may never draw it).
    virtual void orderFrontTransparent() = 0;
    std::function<void()> onFirstFramePresented;
    virtual void fadeIn() = 0;
    // Calls `done` when the panel is fully transparent; every caller's `done` runs.
    virtual void fadeOut(std::function<void()> done) = 0;
    virtual void orderOut() = 0;
};

// A registered hot key; dropping it unregisters.
class HotKeyRegistration {
public:
    virtual ~HotKeyRegistration() = default;
};

struct ToastPlatform {
    std::shared_ptr<ToastWebView> webView;
    std::shared_ptr<ToastPanel> panel;
    std::function<std::unique_ptr<HotKeyRegistration>(const log::Logger&, std::function<void()> action)>
        registerBreakglass;
    // The shortcut that gives the shown card the keyboard; held like the break-glass key.
    std::function<std::unique_ptr<HotKeyRegistration>(const log::Logger&)> registerKeyboardFocus;
    // Hands a URL to the user's default handler (browser, mail program).
    std::function<void(const Url&)> openExternally;
};

}  // namespace torvane
