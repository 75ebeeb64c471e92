#pragma once
// One toast: loads the page invisibly, shows the card when the page is ready,
// bounds loading and showing with deadlines, and ends with exactly one outcome.
// The toolkit parts come in through ToastPlatform; timers run on the MainLoop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "platform/Url.h"
#include "toast/ToastBridge.h"
#include "toast/ToastGeometry.h"
#include "toast/ToastLimits.h"
#include "toast/ToastOrigin.h"
#include "toast/ToastPlatform.h"
#include "toast/ToastPresenter.h"

namespace torvane {

// The toast's deadlines; tests scale them.
struct ToastTiming {
    std::chrono::milliseconds loadTimeout = ToastLimits::loadTimeout;
    std::chrono::milliseconds displayTimeout = ToastLimits::displayTimeout;
    std::chrono::milliseconds readyGrace = ToastLimits::readyGracePeriod;
    std::chrono::milliseconds presentationTimeout = ToastLimits::presentationTimeout;
};

class ToastWindow final : public ToastPresenter, public std::enable_shared_from_this<ToastWindow> {
public:
    using Timing = ToastTiming;

    // Builds the toast; shows nothing and loads nothing until present().
    static std::shared_ptr<ToastWindow> create(Url url, log::Logger logger, ToastPlatform platform,
                                               std::shared_ptr<MainLoop> mainLoop, Timing timing = {});
    ~ToastWindow() override;

    void present() override;

    ToastGeometry::Size cardSize() const { return cardSize_; }
    bool didDisplay() const { return didDisplay_; }
    bool presented() const { return presented_; }
    bool didFinish() const { return didFinish_; }
    bool hasPainted() const { return hasPainted_; }
    bool bridgeLoaded() const { return bridgeLoaded_; }

    void resize(double toHeight);

private:
    ToastWindow(Url url, log::Logger logger, ToastPlatform platform, std::shared_ptr<MainLoop> mainLoop, Timing timing);

    // Sets the web view's callbacks, each holding the toast weakly.
    void listenToWebView();
    void didReceiveBridgeMessage(bool isMainFrame, const std::string& origin, const std::string& bodyJSON);
    void didFinishNavigation();
    void didFailNavigation(const std::string& domain, long code, bool isCancellation, const std::string& description);
    bool decideNavigationAction(const std::string& url, bool userActivatedLink);
    bool decideNavigationResponse(bool isMainFrameMainResource, bool isHTTP, int statusCode);
    void didRequestNewWindow(const std::string& url);

    void handle(const ToastBridge::Command& command);
    void markPainted();
    void show();
    void didPresentFirstFrame();
    void announceDisplayed();
    void armDisplayTimeout();
    void fadeOutAndFinish(ToastOutcome outcome);
    void finishNow(ToastOutcome outcome);
    void cancelTimers();
    void teardown();

    Url url_;
    log::Logger logger_;
    ToastPlatform platform_;
    std::shared_ptr<MainLoop> mainLoop_;
    Timing timing_;
    ToastOrigin origin_;
    ToastGeometry::Size cardSize_ = ToastGeometry::initialCardSize;
    // Shown: the card is on its way to the screen (fading in, not yet seen).
    bool didDisplay_ = false;
    // Its first frame is on the screen; only then is it reported displayed.
    bool presented_ = false;
    bool didFinish_ = false;
    bool hasPainted_ = false;
    bool bridgeLoaded_ = false;
    bool tornDown_ = false;
    std::unique_ptr<Timer> loadDeadline_;
    std::unique_ptr<Timer> readyGrace_;
    std::unique_ptr<Timer> presentationDeadline_;
    std::unique_ptr<Timer> displayDeadline_;
    std::unique_ptr<HotKeyRegistration> breakglass_;
    std::unique_ptr<HotKeyRegistration> keyboardFocus_;
};

}  // namespace torvane
