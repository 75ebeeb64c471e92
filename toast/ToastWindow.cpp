/*
 * Runs one toast from loading its page to a single final outcome. present() starts the load and a
 * deadline; a ready message, or the grace period after a load that finished with content, leads
 * through markPainted() to show(). The toast counts as displayed only once the panel reports its
 * first frame, and the display timeout runs from then. Endings meet in finishNow(), directly or
 * after a fade, where didFinish_ keeps the first outcome and drops later ones. Callbacks hold weak
 * references, so late events cannot reach a destroyed toast.
 */
#include "toast/ToastWindow.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include "toast/ToastNavigationPolicy.h"
#include "toast/ToastScripts.h"

namespace torvane {

using namespace ToastGeometry;

std::shared_ptr<ToastWindow> ToastWindow::create(Url url, log::Logger logger, ToastPlatform platform,
                                                 std::shared_ptr<MainLoop> mainLoop, Timing timing) {
    std::shared_ptr<ToastWindow> toast(
        new ToastWindow(std::move(url), std::move(logger), std::move(platform), std::move(mainLoop), timing));
    toast->platform_.panel->layoutCard(toast->cardSize_);
    // Has to run after the shared_ptr above owns the object: weak_from_this() gives an empty
    // pointer before that, so a call from the constructor would leave every callback dead.
    toast->listenToWebView();
    std::weak_ptr<ToastWindow> weak = toast;
    toast->platform_.panel->onFirstFramePresented = [weak] {
        if (auto self = weak.lock()) self->didPresentFirstFrame();
    };
    return toast;
}

void ToastWindow::listenToWebView() {
    // The view stores these callbacks and the toast owns the view through platform_, so capturing
    // a shared_ptr here would form a cycle and keep both alive.
    std::weak_ptr<ToastWindow> weak = weak_from_this();
    ToastWebView& view = *platform_.webView;
    view.onBridgeMessage = [weak](bool isMainFrame, const std::string& origin, const std::string& bodyJSON) {
        if (auto self = weak.lock()) self->didReceiveBridgeMessage(isMainFrame, origin, bodyJSON);
    };
    view.onBridgeLoaded = [weak] {
        if (auto self = weak.lock()) self->bridgeLoaded_ = true;
    };
    view.onLoadFinished = [weak] {
        if (auto self = weak.lock()) self->didFinishNavigation();
    };
    view.onLoadFailed = [weak](const std::string& domain, long code, bool isCancellation,
                               const std::string& description) {
        if (auto self = weak.lock()) self->didFailNavigation(domain, code, isCancellation, description);
    };
    view.onDecideNavigationAction = [weak](const std::string& url, bool userActivatedLink) {
        auto self = weak.lock();
        // With the toast gone the answer is false, which refuses the navigation.
        return self && self->decideNavigationAction(url, userActivatedLink);
    };
    view.onDecideNavigationResponse = [weak](bool isMainFrameMainResource, bool isHTTP, int statusCode) {
        auto self = weak.lock();
        return self && self->decideNavigationResponse(isMainFrameMainResource, isHTTP, statusCode);
    };
    view.onNewWindowRequested = [weak](const std::string& url) {
        if (auto self = weak.lock()) self->didRequestNewWindow(url);
    };
}

ToastWindow::ToastWindow(Url url, log::Logger logger, ToastPlatform platform, std::shared_ptr<MainLoop> mainLoop,
                         Timing timing)
    : url_(std::move(url)),
      logger_(std::move(logger)),
      platform_(std::move(platform)),
      mainLoop_(std::move(mainLoop)),
      timing_(timing),
      origin_(url_) {}

// Releases the view and hot keys if the toast is dropped before it ended; onFinish is not called
// in that case.
ToastWindow::~ToastWindow() { teardown(); }

void ToastWindow::present() {
    platform_.webView->load(url_);
    std::weak_ptr<ToastWindow> weak = weak_from_this();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing_.loadTimeout).count();
    loadDeadline_ = mainLoop_->schedule(timing_.loadTimeout, [weak, seconds] {
        auto self = weak.lock();
        if (!self || self->hasPainted_) return;
        self->finishNow(ToastOutcome::loadFailed("Page did not render within " + std::to_string(seconds) + "s."));
    });
}

// Reached from the page's ready message and from the end of the grace period, whichever comes
// first; hasPainted_ makes the second one a no-op.
void ToastWindow::markPainted() {
    if (hasPainted_) return;
    hasPainted_ = true;
    if (readyGrace_) readyGrace_->cancel();
    readyGrace_.reset();
    show();
}

void ToastWindow::show() {
    if (didDisplay_ || didFinish_) return;
    auto visibleFrame = platform_.panel->visibleFrameForShowing();
    if (!visibleFrame) {
        finishNow(ToastOutcome::noDisplay());
        return;
    }
    didDisplay_ = true;
    // Ends the load deadline, which has done its work. It must come before the presentation
    // deadline is set below, or that one would be cancelled too.
    cancelTimers();

    platform_.panel->place(*visibleFrame, cardSize_);
    platform_.panel->orderFrontTransparent();
    platform_.panel->fadeIn();

    std::weak_ptr<ToastWindow> weak = weak_from_this();
    if (platform_.registerBreakglass) {
        breakglass_ = platform_.registerBreakglass(logger_, [weak] {
            if (auto self = weak.lock()) self->fadeOutAndFinish(ToastOutcome::dismissed("breakglass"));
        });
    }
    if (platform_.registerKeyboardFocus) keyboardFocus_ = platform_.registerKeyboardFocus(logger_);
    // The calls above may already have ended the toast; starting a deadline after that would leave
    // a timer that finishNow() no longer cancels.
    if (didFinish_) return;
    // True when the panel reported its first frame during the calls above. didPresentFirstFrame()
    // then found no deadline and left the announcement to this line.
    if (presented_) {
        announceDisplayed();
        return;
    }
    // Displayed means seen: a desktop that maps the card but never draws it
    // (a compositor holding the window's frames) must not be reported as success.
    presentationDeadline_ = mainLoop_->schedule(timing_.presentationTimeout, [weak] {
        auto self = weak.lock();
        if (!self || self->presented_ || self->didFinish_) return;
        self->logger_.error("the card's first frame never reached the screen");
        self->finishNow(ToastOutcome::notDrawn());
    });
}

// Announces the toast only while the presentation deadline is pending. The deadline is also gone
// once a fade-out has begun, so a first frame that arrives during the fade sets presented_ but
// does not trigger onDisplayed.
void ToastWindow::didPresentFirstFrame() {
    if (presented_ || !didDisplay_ || didFinish_) return;
    presented_ = true;
    // Within show() the rest follows there.
    if (!presentationDeadline_) return;
    presentationDeadline_->cancel();
    presentationDeadline_.reset();
    announceDisplayed();
}

void ToastWindow::announceDisplayed() {
    logger_.notice("toast displayed");
    if (onDisplayed) onDisplayed();
    armDisplayTimeout();
}

void ToastWindow::armDisplayTimeout() {
    std::weak_ptr<ToastWindow> weak = weak_from_this();
    displayDeadline_ = mainLoop_->schedule(timing_.displayTimeout, [weak] {
        if (auto self = weak.lock()) self->fadeOutAndFinish(ToastOutcome::timedOut());
    });
}

// Leaves didFinish_ unset until the fade is over, so several endings can be waiting at once, for
// example a button press followed by the break-glass key. The first `done` to run decides the
// outcome and the others return early. A toast that was not shown has nothing to fade and finishes
// at once.
void ToastWindow::fadeOutAndFinish(ToastOutcome outcome) {
    if (didFinish_) return;
    if (!didDisplay_) {
        finishNow(std::move(outcome));
        return;
    }
    // Stops the display timeout from adding its own ending while the card fades.
    cancelTimers();
    std::weak_ptr<ToastWindow> weak = weak_from_this();
    platform_.panel->fadeOut([weak, outcome = std::move(outcome)] {
        auto self = weak.lock();
        if (!self || self->didFinish_) return;
        self->platform_.panel->orderOut();
        self->finishNow(outcome);
    });
}

void ToastWindow::finishNow(ToastOutcome outcome) {
    if (didFinish_) return;
    // Set before teardown() so that an event raised while the view is being stopped cannot finish
    // the toast a second time. onFinish comes last, when timers, hot keys and view have been let
    // go.
    didFinish_ = true;
    cancelTimers();
    teardown();
    if (onFinish) onFinish(std::move(outcome));
}

void ToastWindow::cancelTimers() {
    for (auto* timer : {&loadDeadline_, &readyGrace_, &presentationDeadline_, &displayDeadline_}) {
        if (*timer) (*timer)->cancel();
        timer->reset();
    }
}

// Called from finishNow() and again from the destructor. Resetting the hot keys twice is harmless,
// while tornDown_ makes sure the view is stopped and detached once.
void ToastWindow::teardown() {
    breakglass_.reset();
    keyboardFocus_.reset();
    if (tornDown_) return;
    tornDown_ = true;
    platform_.webView->stopLoading();
    platform_.webView->detach();
}

// The request is bounded first and compared afterwards. On a visible frame 1040 high, a request
// for 2000 gives 1008; asking for 2000 again changes nothing, and neither does going from 318 to
// 318.4, which is within the tolerance. The new height stays in cardSize_, so a resize that
// arrives before show() is used when the card is first placed.
void ToastWindow::resize(double toHeight) {
    auto visibleFrame = platform_.panel->visibleFrameOfPanelScreen();
    double height = cardHeight(toHeight, visibleFrame ? std::optional<double>(visibleFrame->height) : std::nullopt);
    if (std::abs(height - cardSize_.height) <= heightTolerance) return;
    logger_.debug("resizing card to " + describeHeight(height) + "pt (requested " + describeHeight(toHeight) + ")");
    cardSize_.height = height;
    platform_.panel->layoutCard(cardSize_);
    if (visibleFrame) platform_.panel->place(*visibleFrame, cardSize_);
}

// Checks the sender before the body: a message from a subframe or another origin is dropped
// without being parsed.
void ToastWindow::didReceiveBridgeMessage(bool isMainFrame, const std::string& origin, const std::string& bodyJSON) {
    if (didFinish_) return;
    if (!isMainFrame) {
        logger_.debug("bridge: dropped message from a subframe");
        return;
    }
    if (!origin_.acceptsSecurityOrigin(origin)) {
        logger_.error("bridge: dropped message from an untrusted origin");
        return;
    }
    auto command = ToastBridge::parse(bodyJSON);
    if (!command) {
        logger_.debug("bridge: dropped malformed message");
        return;
    }
    handle(*command);
}

void ToastWindow::handle(const ToastBridge::Command& command) {
    using namespace ToastBridge;
    std::visit(
        [this](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Ready>) {
                markPainted();
            } else if constexpr (std::is_same_v<T, Primary>) {
                fadeOutAndFinish(ToastOutcome::primaryAction(c.id));
            } else if constexpr (std::is_same_v<T, Dismiss>) {
                fadeOutAndFinish(ToastOutcome::dismissed(c.reason));
            } else if constexpr (std::is_same_v<T, Error>) {
                // Ends without a fade, unlike the primary and dismiss actions, and supplies a
                // default text when the page sent none.
                finishNow(ToastOutcome::contentError(c.message.value_or("The page reported an error.")));
            } else if constexpr (std::is_same_v<T, Resize>) {
                if (c.height) resize(*c.height);
            } else if constexpr (std::is_same_v<T, Log>) {
                if (c.message) logger_.debug("page: " + *c.message);
            } else {
                // Takes every remaining command type, so a new one without an `action` member
                // fails to compile until it gets its own branch.
                logger_.debug("bridge: ignoring unknown action " + c.action);
            }
        },
        command);
}

void ToastWindow::didFinishNavigation() {
    if (hasPainted_ || didFinish_) return;
    if (!bridgeLoaded_) logger_.error("bridge: the page's process has no bridge; the page cannot post messages");
    logger_.debug("navigation finished; checking the document has content");
    std::weak_ptr<ToastWindow> weak = weak_from_this();
    platform_.webView->evaluate(ToastScripts::contentCheckScript(), [weak](const std::optional<std::string>& result) {
        auto self = weak.lock();
        // The answer may arrive later, when a ready message has already shown the card or
        // something else has ended the toast, so the state is checked again.
        if (!self || self->hasPainted_ || self->didFinish_) return;
        if (result == "empty") {
            self->finishNow(ToastOutcome::loadFailed("Page loaded but rendered no content."));
        } else if (result == "error") {
            self->finishNow(ToastOutcome::contentError("Page reported an error; the device token may have expired."));
        } else {
            // Any other answer lands here, including no result at all: a check that returned
            // nothing does not fail the toast. If no ready message follows, the card is shown when
            // the grace period ends.
            self->logger_.debug("document has content; waiting up to 1.5s for a ready message");
            if (self->readyGrace_) return;  // a second finished navigation keeps the first wait
            std::weak_ptr<ToastWindow> again = self;
            self->readyGrace_ = self->mainLoop_->schedule(self->timing_.readyGrace, [again] {
                auto toast = again.lock();
                if (!toast || toast->hasPainted_) return;
                toast->markPainted();
            });
        }
    });
}

void ToastWindow::didFailNavigation(const std::string& domain, long code, bool isCancellation,
                                    const std::string& description) {
    logger_.debug("navigation failed: " + domain + " " + std::to_string(code));
    // A cancelled load does not end the toast; if nothing gets painted afterwards, the load
    // deadline from present() still does.
    if (isCancellation) return;
    finishNow(ToastOutcome::loadFailed(description));
}

bool ToastWindow::decideNavigationAction(const std::string& url, bool userActivatedLink) {
    // The engine's URIs keep characters a strict parser refuses; read them as it does.
    auto parsed = Url::parseFromEngine(url);
    auto decision = ToastNavigationPolicy::decideAction(origin_, parsed, url, userActivatedLink);
    using Kind = ToastNavigationPolicy::ActionDecision::Kind;
    // The policy chooses openExternally only after reading a scheme from the parsed URL, so
    // `parsed` holds a value here. The method then returns false, and the toast stays on its page.
    if (decision.kind == Kind::openExternally && platform_.openExternally) platform_.openExternally(*parsed);
    if (decision.logLine) logger_.debug(*decision.logLine);
    return decision.kind == Kind::allow;
}

bool ToastWindow::decideNavigationResponse(bool isMainFrameMainResource, bool isHTTP, int statusCode) {
    auto status = ToastNavigationPolicy::httpErrorForResponse(isMainFrameMainResource, isHTTP, statusCode);
    if (!status) return true;
    // An HTTP error on the main page, such as 404, ends the toast with that status before its body
    // is rendered; false also stops the response.
    finishNow(ToastOutcome::httpError(*status));
    return false;
}

void ToastWindow::didRequestNewWindow(const std::string& url) {
    auto parsed = Url::parseFromEngine(url);
    // The policy says no for a URL that did not parse, which is what makes the dereference below
    // valid.
    if (ToastNavigationPolicy::opensNewWindowExternally(parsed) && platform_.openExternally) {
        platform_.openExternally(*parsed);
    }
}

}  // namespace torvane
