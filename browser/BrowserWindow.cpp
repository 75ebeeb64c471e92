#include "browser/BrowserWindow.h"

#include "pages/TorvaneErrorPage.h"
#include "platform/Log.h"

namespace torvane {

std::shared_ptr<BrowserWindow> BrowserWindow::create(Environment environment) {
    return std::shared_ptr<BrowserWindow>(new BrowserWindow(std::move(environment)));
}

// The bounds' timers belong to this object and are cancelled with it.
BrowserWindow::BrowserWindow(Environment environment)
    : environment_(std::move(environment)),
      policy_(environment_.now),
      loadBound_(environment_.mainLoop, loadTimeout, [this] { loadTimedOut(); }),
      sheetBound_(environment_.mainLoop, loadTimeout, [this] {
          // The sheet reports no failed pages: its load just stops.
          if (view_) view_->stopEnrollmentSheetLoading();
      }) {}

std::string BrowserWindow::errorCheckScript() {
    return "(function() {\n    var text = document.body ? document.body.innerText : '';\n    return " +
           TorvaneErrorPage::matchesExpression() + " ? 'error' : 'ok';\n})();";
}

void BrowserWindow::setHome(const Url& url) {
    policy_.setTorvaneHost(BrowserTerms::hostOf(url));
    homeURL_ = url;
}

void BrowserWindow::loadBounded(const Url& url) {
    if (!view_) return;
    homeLoadPending_ = false;
    loadBound_.requested();
    view_->load(url);
}

// The platform would fail the request: the load is stopped and fails here (the
// cancellation the stop brings is not a failure of its own).
void BrowserWindow::loadTimedOut() {
    if (!view_) return;
    auto loading = view_->currentURL();
    view_->stopLoading();
    showUnreachable(UnreachableReason::timedOut, loading);
    failPage();
}

void BrowserWindow::preload(const Url& url) {
    setHome(url);
    if (!view_) view_ = environment_.makeView(weak_from_this());
    loadBounded(url);
}

void BrowserWindow::show(std::string_view title) {
    if (!view_) return;
    if (view_->hasWindow()) {
        view_->presentWindow();
        return;
    }
    if (!pageLoaded_ && !overlayShown_) {
        view_->showOverlay();
        overlayShown_ = true;
    }
    view_->openWindow(title);
    view_->evaluate(blurScript, [](std::optional<std::string>) {});
    if (onWindowShow) onWindowShow();
}

void BrowserWindow::reload(const Url& url) {
    setHome(url);
    loadBounded(url);
}

void BrowserWindow::reloadCurrent() {
    if (!view_) return;
    if (unreachable_ && !view_->hasEnrollmentSheet()) {
        // Reloading our own page is trying the failed one again.
        retryUnreachablePage();
        return;
    }
    if (view_->hasEnrollmentSheet()) {
        sheetBound_.requested();
        view_->reloadEnrollmentSheet();
    } else {
        loadBound_.requested();
        view_->reload();
    }
}

void BrowserWindow::navigateHome() {
    if (!homeURL_ || !view_) return;
    loadBounded(*homeURL_);
    homeLoadPending_ = true;
}

void BrowserWindow::didStartLoad() { loadBound_.started(); }

void BrowserWindow::didCommitLoad() {
    homeLoadPending_ = false;
    loadBound_.committed();
    // Another page has taken the place of ours.
    unreachable_.reset();
}

void BrowserWindow::didFinishLoad() {
    loadBound_.ended();
    pageShown();
    auto current = view_->currentURL();
    policy_.serverPageFinished(current);

    std::weak_ptr<BrowserWindow> weak = weak_from_this();
    view_->evaluate(errorCheckScript(), [weak](std::optional<std::string> value) {
        auto self = weak.lock();
        if (self && value == "error" && self->onNavigationError) self->onNavigationError();
    });

    if (pendingPostLoadJS_ && policy_.isServerPage(current)) {
        std::string script = std::move(*pendingPostLoadJS_);
        pendingPostLoadJS_.reset();
        view_->evaluate(script, [](std::optional<std::string>) {});
    }
}

void BrowserWindow::didFailLoad(bool cancelled) {
    homeLoadPending_ = false;
    loadBound_.ended();
    if (cancelled) return;
    failPage();
}

void BrowserWindow::failPage() {
    policy_.endSignInFlow();
    if (onNavigationError) onNavigationError();
}

void BrowserWindow::didFailLoad(UnreachableReason reason, const std::optional<Url>& failedURL) {
    homeLoadPending_ = false;
    loadBound_.ended();
    // Our page first: the service's recovery that follows may load another page at once.
    showUnreachable(reason, failedURL);
    failPage();
}

void BrowserWindow::showUnreachable(UnreachableReason reason, const std::optional<Url>& failedURL) {
    if (!view_) return;
    // Try again where it failed when that is a server page; otherwise (an
    // identity provider's page, whose sign-in flow has ended) start again at home.
    std::optional<Url> retryURL = failedURL && policy_.isServerPage(failedURL) ? failedURL : homeURL_;
    if (!retryURL) retryURL = failedURL;
    if (!retryURL) return;
    auto host = BrowserTerms::hostOf(failedURL ? failedURL : retryURL);
    unreachable_ = Unreachable{reason, *retryURL};
    // The host only: the path carries the device token.
    log::programLine("Torvane Desktop: Page failed to load from " + host.value_or("(no host)") + ": " +
                     std::string(UnreachablePage::reasonText(reason)));
    view_->showUnreachablePage(reason, host, failedURL.value_or(*retryURL));
}

void BrowserWindow::pageShown() {
    pageLoaded_ = true;
    if (view_->hasWindow()) view_->setWindowTitle(windowTitle);
    if (overlayShown_) {
        std::weak_ptr<BrowserWindow> weak = weak_from_this();
        view_->fadeOutOverlay([weak] {
            if (auto self = weak.lock()) self->overlayShown_ = false;
        });
    }
}

void BrowserWindow::didShowUnreachablePage() {
    // Shown in place of a page: the overlay goes, as after a page; the checks
    // and the queued script of a server page wait for the page itself.
    pageShown();
}

void BrowserWindow::didAskToRetry() {
    if (unreachable_ && onRetryRequested) onRetryRequested();
}

bool BrowserWindow::retryUnreachablePage() {
    // One load at a time: a retry, a reload or a load of the service's under way already answers.
    if (!unreachable_ || !view_ || loadBound_.isArmed()) return false;
    loadBounded(unreachable_->retryURL);
    return true;
}

bool BrowserWindow::decideNavigationAction(const std::optional<Url>& url, NavigationType type) {
    // WebKitGTK does not say which frame started a navigation. The page the web
    // view shows stands in for the source frame: it is the main frame's
    // document, which starts the sign-in flows a server page makes (a script or
    // a form in the page itself). A frame of another host inside a server page
    // would pass as the server page; the server's pages embed none.
    auto current = view_ ? view_->currentURL() : std::nullopt;
    auto decision = policy_.decideAction(url, type, current, current);
    if (decision.verdict == NavigationActionDecision::Verdict::allow) return true;
    if (decision.navigateHome && homeLoadPending_) {
        // Refused while the way home is under way (the home load itself, as the
        // engine wrote it): going home again would start the same refused load
        // for ever. The page has failed; the service recovers.
        homeLoadPending_ = false;
        decision.navigateHome = false;
        loadBound_.cancel();
        std::weak_ptr<BrowserWindow> weak = weak_from_this();
        environment_.mainLoop->post([weak] {
            if (auto self = weak.lock()) self->failPage();
        });
    }
    // The decisions below run after the platform has been told to cancel.
    std::weak_ptr<BrowserWindow> weak = weak_from_this();
    environment_.mainLoop->post([weak, decision, url] {
        auto self = weak.lock();
        if (!self || !self->view_) return;
        if (decision.openTransparency && url) self->openTransparencyPage(*url);
        if (decision.openOutside) self->view_->openOutside(*decision.openOutside);
        if (decision.navigateHome) self->navigateHome();
    });
    return false;
}

NavigationResponseDecision BrowserWindow::decideNavigationResponse(const NavigationResponse& response) {
    auto decision = policy_.decideResponse(response);
    if (decision == NavigationResponseDecision::cancelAsFailedPage && onNavigationError) {
        std::weak_ptr<BrowserWindow> weak = weak_from_this();
        environment_.mainLoop->post([weak] {
            auto self = weak.lock();
            if (self && self->onNavigationError) self->onNavigationError();
        });
    }
    return decision;
}

void BrowserWindow::didRequestNewWindow(const std::optional<Url>& url) {
    if (!view_ || !url) return;
    switch (policy_.decideNewWindow(url).kind) {
        case NewWindowDecision::Kind::nothing: break;
        case NewWindowDecision::Kind::enrollmentSheet:
            if (view_->hasWindow() && policy_.torvaneHost()) {
                sheetBound_.requested();
                view_->presentEnrollmentSheet(*url);
            }
            break;
        case NewWindowDecision::Kind::transparency: openTransparencyPage(*url); break;
        case NewWindowDecision::Kind::loadInWindow: loadBounded(*url); break;
        case NewWindowDecision::Kind::openOutside: view_->openOutside(*url); break;
    }
}

void BrowserWindow::windowDidClose() {
    if (overlayShown_) {
        view_->removeOverlay();
        overlayShown_ = false;
    }
    pendingPostLoadJS_.reset();
    policy_.endSignInFlow();
    if (onWindowClose) onWindowClose();
}

void BrowserWindow::didSaveDownload(const std::string& path, bool fromEnrollmentSheet) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    if (!hasExtension || asciiLower(path.substr(dot + 1)) != "mobileconfig") return;
    if (view_) view_->openProfile(path);
    if (!fromEnrollmentSheet) navigateHome();
}

void BrowserWindow::openTransparencyPage(const Url& url) {
    HttpRequest request;
    request.url = url.absoluteString();
    request.followRedirects = false;
    std::weak_ptr<BrowserWindow> weak = weak_from_this();
    std::shared_ptr<MainLoop> mainLoop = environment_.mainLoop;
    environment_.http->send(std::move(request), [weak, mainLoop](HttpResult result) {
        // On the HTTP client's thread: read the answer and log here, touch the window on the main thread.
        long status = 0;
        std::optional<std::string> location;
        std::string errorDescription;
        if (auto* response = std::get_if<HttpResponse>(&result)) {
            status = response->status;
            location = response->location;
        } else {
            errorDescription = std::get<HttpTransportError>(result).description;
        }
        if (status >= 300 && status <= 399 && location) {
            auto target = Url::parse(*location);
            if (target && !target->scheme().empty()) {
                mainLoop->post([weak, target] {
                    auto self = weak.lock();
                    if (self && self->view_ && NavigationPolicy::mayOpenOutside(*target)) {
                        self->view_->openOutside(*target);
                    }
                });
                return;
            }
        }
        if (status == 401 || status == 403) {
            mainLoop->post([weak] {
                auto self = weak.lock();
                if (self && self->onNavigationError) self->onNavigationError();
            });
        }
        log::programLine("Torvane Desktop: Transparency redirect failed (HTTP " + std::to_string(status) +
                         "): " + (errorDescription.empty() ? "no absolute redirect target" : errorDescription));
    });
}

}  // namespace torvane
