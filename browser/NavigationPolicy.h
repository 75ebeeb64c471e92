#pragma once
// Which navigations the window's web view loads, refuses or hands to the
// user's default handler, which responses it shows or downloads, what a
// request for a new window becomes, and the sign-in flow that lets a server
// page send the window through outside identity providers and back.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "browser/BrowserTerms.h"
#include "platform/Url.h"

namespace torvane {

// WebKit's navigation types by the values the decisions test.
enum class NavigationType {
    linkActivated = 0,
    formSubmitted = 1,
    backForward = 2,
    reload = 3,
    formResubmitted = 4,
    other = -1
};

struct NavigationActionDecision {
    enum class Verdict { allow, cancel };
    Verdict verdict = Verdict::cancel;
    // After cancelling: hand this URL to the user's default handler.
    std::optional<Url> openOutside;
    // After cancelling: ask the server for the transparency page's target.
    bool openTransparency = false;
    // After cancelling: load the home URL again.
    bool navigateHome = false;
};

enum class NavigationResponseDecision { allow, cancelAsFailedPage, download };

struct NavigationResponse {
    std::optional<int> httpStatus;  // absent for a response that is not HTTP
    std::string mimeType;           // as received; empty when there is none
    std::optional<Url> url;
    bool canShowMIMEType = true;
};

struct NewWindowDecision {
    enum class Kind { nothing, enrollmentSheet, transparency, loadInWindow, openOutside };
    Kind kind = Kind::nothing;
};

class NavigationPolicy {
public:
    static constexpr std::chrono::seconds signInFlowLimit{600};
    static const std::set<std::string, std::less<>>& allowedExternalSchemes();
    static const std::set<std::string, std::less<>>& authenticatorSchemes();
    static const std::set<std::string, std::less<>>& downloadableExtensions();
    static const std::set<std::string, std::less<>>& downloadableMIMETypes();

    explicit NavigationPolicy(BrowserTerms::Clock now);

    void setTorvaneHost(BrowserTerms::Host host) { torvaneHost_ = std::move(host); }
    const BrowserTerms::Host& torvaneHost() const { return torvaneHost_; }
    bool isServerPage(const std::optional<Url>& url) const {
        return BrowserTerms::isSameHost(BrowserTerms::hostOf(url), torvaneHost_);
    }

    // `sourceFrameURL`: the URL of the document that started the navigation, as
    // far as the platform can tell (see the WebKit adapter); `currentURL`: the
    // URL the web view shows.
    NavigationActionDecision decideAction(const std::optional<Url>& url, NavigationType type,
                                          const std::optional<Url>& sourceFrameURL,
                                          const std::optional<Url>& currentURL);
    NavigationResponseDecision decideResponse(const NavigationResponse& response) const;
    NewWindowDecision decideNewWindow(const std::optional<Url>& url) const;

    // True when the URL goes to an authenticator app now (the caller opens it).
    bool launchesAuthenticator(const Url& url) const;
    static bool isDownload(const NavigationResponse& response);
    bool isTransparencyEndpoint(const Url& url) const;
    static bool mayOpenOutside(const Url& url);

    // The flow ends when a server page finishes loading, a load fails, the window closes.
    void serverPageFinished(const std::optional<Url>& currentURL);
    void endSignInFlow();
    const BrowserTerms::Host& ssoHost() const { return ssoHost_; }
    bool isSignInFlowExpired() const;

private:
    NavigationActionDecision abandonFlow();

    BrowserTerms::Clock now_;
    BrowserTerms::Host torvaneHost_;
    BrowserTerms::Host ssoHost_;
    std::optional<std::chrono::steady_clock::time_point> ssoFlowStartedAt_;
};

}  // namespace torvane
