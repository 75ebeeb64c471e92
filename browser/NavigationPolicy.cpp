/*
 * Sorts navigations, responses and new windows by the server's host and by a sign-in flow that is
 * kept between calls. decideAction opens the flow when a server page sends the window to an https
 * host, follows it from host to host and abandons it on a wrong scheme or when time runs out; the
 * const methods only read it. The flow is ssoHost_ and ssoFlowStartedAt_, set together when it
 * opens and cleared together by endSignInFlow().
 */
#include "browser/NavigationPolicy.h"

#include <vector>

namespace torvane {
namespace {

using Verdict = NavigationActionDecision::Verdict;

NavigationActionDecision allow() { return {Verdict::allow}; }
NavigationActionDecision cancel() { return {Verdict::cancel}; }

bool isOtherOrFormSubmitted(NavigationType type) {
    return type == NavigationType::other || type == NavigationType::formSubmitted;
}

std::string pathExtensionLower(const std::optional<Url>& url) {
    if (!url) return {};
    const std::string& path = url->path();
    auto slash = path.rfind('/');
    std::string_view last =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    auto dot = last.rfind('.');
    // No extension when the dot is missing, first or last: "a.tar.gz" gives "gz", while ".zip" and
    // "file." give nothing.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
    return asciiLower(last.substr(dot + 1));
}

// The views point into the path passed in, which must outlive them.
std::vector<std::string_view> pathSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    // Empty segments are dropped, so "/a//b/" gives "a" and "b". After a segment that reaches the
    // end of the path, start is size + 1 and the loop stops.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

std::string lastPathComponent(const Url& url) {
    auto segments = pathSegments(url.path());
    return segments.empty() ? std::string() : std::string(segments.back());
}

}  // namespace

const std::set<std::string, std::less<>>& NavigationPolicy::allowedExternalSchemes() {
    static const std::set<std::string, std::less<>> schemes{"https", "http", "mailto"};
    return schemes;
}

const std::set<std::string, std::less<>>& NavigationPolicy::authenticatorSchemes() {
    static const std::set<std::string, std::less<>> schemes{"com-okta-authenticator"};
    return schemes;
}

const std::set<std::string, std::less<>>& NavigationPolicy::downloadableExtensions() {
    // The Linux packages a self-service page offers are saved like the others.
    static const std::set<std::string, std::less<>> extensions{"mobileconfig", "pkg", "dmg", "zip", "tar",
                                                               "gz",           "pdf", "deb", "rpm"};
    return extensions;
}

const std::set<std::string, std::less<>>& NavigationPolicy::downloadableMIMETypes() {
    static const std::set<std::string, std::less<>> types{"application/x-apple-aspen-config",
                                                          "application/octet-stream",
                                                          "application/zip",
                                                          "application/x-tar",
                                                          "application/gzip",
                                                          "application/pdf",
                                                          "application/vnd.apple.installer+xml",
                                                          "application/vnd.debian.binary-package",
                                                          "application/x-rpm"};
    return types;
}

NavigationPolicy::NavigationPolicy(BrowserTerms::Clock now) : now_(std::move(now)) {}

bool NavigationPolicy::isSignInFlowExpired() const {
    // At exactly 600 seconds the flow is still good. Without a start time nothing counts as
    // expired.
    return ssoFlowStartedAt_ && now_() - *ssoFlowStartedAt_ > signInFlowLimit;
}

bool NavigationPolicy::mayOpenOutside(const Url& url) { return allowedExternalSchemes().contains(url.schemeLower()); }

bool NavigationPolicy::launchesAuthenticator(const Url& url) const {
    if (!ssoHost_) return false;
    if (isSignInFlowExpired()) return false;
    return !url.scheme().empty() && authenticatorSchemes().contains(url.schemeLower());
}

NavigationActionDecision NavigationPolicy::abandonFlow() {
    endSignInFlow();
    NavigationActionDecision decision = cancel();
    decision.navigateHome = true;
    return decision;
}

NavigationActionDecision NavigationPolicy::decideAction(const std::optional<Url>& url, NavigationType type,
                                                        const std::optional<Url>& sourceFrameURL,
                                                        const std::optional<Url>& currentURL) {
    if (!url) return cancel();
    // Has to come before the server-page rule: these addresses are server pages too and would
    // simply load in the window.
    if (isTransparencyEndpoint(*url)) {
        NavigationActionDecision decision = cancel();
        decision.openTransparency = true;
        return decision;
    }
    // An open flow stays open here; serverPageFinished ends it once the page has loaded.
    if (isServerPage(url)) return allow();
    if (url->scheme() == "about") return allow();

    const std::string scheme = url->schemeLower();
    if (ssoHost_) {
        // Has to come before the https test, which would abandon the flow for an authenticator
        // link. In an expired flow launchesAuthenticator says no, and the link does end in
        // abandonFlow.
        if (launchesAuthenticator(*url)) {
            NavigationActionDecision decision = cancel();
            decision.openOutside = *url;
            return decision;
        }
        if (scheme != "https") return abandonFlow();
        if (isSignInFlowExpired()) return abandonFlow();
        auto host = BrowserTerms::hostOf(url);
        if (BrowserTerms::isSameHost(host, ssoHost_)) return allow();
        if (isOtherOrFormSubmitted(type)) {
            // The flow moves on to the next provider, whose host is the one compared from now on.
            // The start time stays, so the whole chain of hosts shares one limit.
            ssoHost_ = host;
            return allow();
        }
        // A link clicked to another host doesn't end the flow: the page opens outside and the
        // window stays where it is.
        NavigationActionDecision decision = cancel();
        if (mayOpenOutside(*url)) decision.openOutside = *url;
        return decision;
    }

    // A link clicked on a server page opens no flow; it falls through to the rules below and goes
    // outside.
    if (isOtherOrFormSubmitted(type) && isServerPage(sourceFrameURL) && scheme == "https") {
        ssoHost_ = BrowserTerms::hostOf(url);
        ssoFlowStartedAt_ = now_();
        return allow();
    }

    NavigationActionDecision decision = cancel();
    // On a server page a refused navigation leaves the window where it is. On any other page, with
    // no flow to justify being there, the window goes home.
    if (isServerPage(currentURL)) {
        if (mayOpenOutside(*url)) decision.openOutside = *url;
    } else {
        decision.navigateHome = true;
    }
    return decision;
}

bool NavigationPolicy::isDownload(const NavigationResponse& response) {
    if (downloadableMIMETypes().contains(response.mimeType)) return true;
    if (downloadableExtensions().contains(pathExtensionLower(response.url))) return true;
    return !response.canShowMIMEType;
}

NavigationResponseDecision NavigationPolicy::decideResponse(const NavigationResponse& response) const {
    // The status comes before the download test, so a 403 with a PDF type is a failed page and not
    // a saved file.
    if (response.httpStatus && (*response.httpStatus == 401 || *response.httpStatus == 403)) {
        return NavigationResponseDecision::cancelAsFailedPage;
    }
    if (isDownload(response)) return NavigationResponseDecision::download;
    return NavigationResponseDecision::allow;
}

NewWindowDecision NavigationPolicy::decideNewWindow(const std::optional<Url>& url) const {
    using Kind = NewWindowDecision::Kind;
    if (!url) return {Kind::nothing};
    // The enrollment and transparency tests must precede the general server-page rule, which would
    // match both and load them in the window.
    if (isServerPage(url) && lastPathComponent(*url) == "enroll") return {Kind::enrollmentSheet};
    if (isTransparencyEndpoint(*url)) return {Kind::transparency};
    if (isServerPage(url)) return {Kind::loadInWindow};
    auto host = BrowserTerms::hostOf(url);
    // Once the flow has expired, an https page of this host falls through and opens outside
    // instead.
    if (host && ssoHost_ && *host == *ssoHost_ && !isSignInFlowExpired()) return {Kind::loadInWindow};
    // An authenticator link or an outside page: the caller asks launchesAuthenticator first.
    if (launchesAuthenticator(*url) || mayOpenOutside(*url)) return {Kind::openOutside};
    return {Kind::nothing};
}

bool NavigationPolicy::isTransparencyEndpoint(const Url& url) const {
    if (!isServerPage(url)) return false;
    auto segments = pathSegments(url.path());
    if (segments.size() < 6) return false;
    // Counting from the end allows a prefix before "api":
    // /x/api/v1/torvane/device/abc/transparency has seven segments, and the last six match. The
    // second and fifth of the six may be anything.
    auto last = std::vector<std::string_view>(segments.end() - 6, segments.end());
    return last[0] == "api" && last[2] == "torvane" && last[3] == "device" && last[5] == "transparency";
}

void NavigationPolicy::serverPageFinished(const std::optional<Url>& currentURL) {
    if (ssoHost_ && isServerPage(currentURL)) endSignInFlow();
}

void NavigationPolicy::endSignInFlow() {
    ssoHost_.reset();
    ssoFlowStartedAt_.reset();
}

}  // namespace torvane
