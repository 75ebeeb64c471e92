#pragma once
// The dock application's window: one web view on the server's pages, its
// loading overlay and title, the checks after each load, the navigation
// policy with the sign-in flow, downloads and the transparency link. This is
// the toolkit-free core; browser/gtk/ adapts WebKitGTK to BrowserView and
// forwards the web view's events to the did/decide calls below.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "browser/BrowserTerms.h"
#include "browser/BrowserView.h"
#include "browser/BrowserWindowInterface.h"
#include "browser/MainResourceBound.h"
#include "browser/NavigationPolicy.h"
#include "browser/UnreachablePage.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"

namespace torvane {

class BrowserWindow final : public BrowserWindowInterface, public std::enable_shared_from_this<BrowserWindow> {
public:
    // WebKitGTK has no per-request time-out: the main resource of every load of
    // the window and of its enrollment sheet is bounded by a timer (MainResourceBound).
    static constexpr std::chrono::seconds loadTimeout{60};

    struct Environment {
        std::shared_ptr<MainLoop> mainLoop;
        std::shared_ptr<HttpClient> http;
        BrowserTerms::Clock now;
        // Makes the web view (and later its window) for this object; called by preload.
        std::function<std::unique_ptr<BrowserView>(std::weak_ptr<BrowserWindow>)> makeView;
    };

    static std::shared_ptr<BrowserWindow> create(Environment environment);
    BrowserWindow(const BrowserWindow&) = delete;
    BrowserWindow& operator=(const BrowserWindow&) = delete;

    // The window closed.
    std::function<void()> onWindowClose;

    // BrowserWindowInterface.
    void preload(const Url& url) override;
    void show(std::string_view title) override;
    using BrowserWindowInterface::show;
    void reload(const Url& url) override;
    void reloadCurrent() override;
    void runOnNextLoad(const std::string& script) override { pendingPostLoadJS_ = script; }
    bool isAvailable() const override { return view_ != nullptr; }
    bool isWindowVisible() const override { return view_ && view_->hasWindow() && view_->isWindowVisible(); }
    bool isShowingUnreachablePage() const override { return unreachable_.has_value(); }
    bool retryUnreachablePage() override;

    // Events from the web view and the window (main thread).
    // A main-frame load started (one the window asked for or the page's own).
    void didStartLoad();
    // The main resource's response is committed: the rest of the page may take its time.
    void didCommitLoad();
    void didFinishLoad();
    // A failure that is no network failure (a cancellation, a decision's end).
    void didFailLoad(bool cancelled);
    // The server (or the way to it) could not be reached for the main frame's
    // load of `failedURL`: our own page takes the place of the page.
    void didFailLoad(UnreachableReason reason, const std::optional<Url>& failedURL);
    // Our page for an unreachable server has finished loading.
    void didShowUnreachablePage();
    // Its "Try Again" button was pressed.
    void didAskToRetry();
    // The same three for the enrollment sheet's web view, which reports no failures.
    void didStartEnrollmentSheetLoad() { sheetBound_.started(); }
    void didCommitEnrollmentSheetLoad() { sheetBound_.committed(); }
    void didEndEnrollmentSheetLoad() { sheetBound_.ended(); }
    bool decideNavigationAction(const std::optional<Url>& url, NavigationType type);
    NavigationResponseDecision decideNavigationResponse(const NavigationResponse& response);
    void didRequestNewWindow(const std::optional<Url>& url);
    void windowDidClose();
    // A download is in its place in the Downloads folder.
    void didSaveDownload(const std::string& path, bool fromEnrollmentSheet);

    // What the tests look at.
    const NavigationPolicy& policy() const { return policy_; }
    bool isOverlayShown() const { return overlayShown_; }
    bool hasPageLoaded() const { return pageLoaded_; }
    const std::optional<std::string>& pendingPostLoadJS() const { return pendingPostLoadJS_; }
    const std::optional<Url>& homeURL() const { return homeURL_; }
    bool isLoadBounded() const { return loadBound_.isArmed(); }
    std::optional<UnreachableReason> unreachableReason() const {
        return unreachable_ ? std::optional(unreachable_->reason) : std::nullopt;
    }
    bool isEnrollmentSheetLoadBounded() const { return sheetBound_.isArmed(); }

    // The page check run after every finished load.
    static std::string errorCheckScript();
    static constexpr const char* blurScript = "document.activeElement?.blur()";

private:
    explicit BrowserWindow(Environment environment);
    // A page (the server's or ours) is in the window: its title set, the overlay fading.
    void pageShown();

    void setHome(const Url& url);
    void loadBounded(const Url& url);
    void loadTimedOut();
    void failPage();
    void showUnreachable(UnreachableReason reason, const std::optional<Url>& failedURL);
    void navigateHome();
    void openTransparencyPage(const Url& url);

    Environment environment_;
    std::unique_ptr<BrowserView> view_;
    std::optional<Url> homeURL_;
    bool pageLoaded_ = false;
    bool overlayShown_ = false;
    std::optional<std::string> pendingPostLoadJS_;
    NavigationPolicy policy_;
    // navigateHome's load was asked for and has not committed or failed yet.
    bool homeLoadPending_ = false;
    MainResourceBound loadBound_;
    MainResourceBound sheetBound_;
    // Our page for an unreachable server shows (asked for, until a page commits).
    struct Unreachable {
        UnreachableReason reason;
        Url retryURL;
    };
    std::optional<Unreachable> unreachable_;
};

}  // namespace torvane
