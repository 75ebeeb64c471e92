/*
 * Decides what becomes of the web view's navigations, responses and window requests, purely from
 * the arguments. The caller carries out the result, such as opening a URL or ending the toast.
 */
#include "toast/ToastNavigationPolicy.h"

namespace torvane::ToastNavigationPolicy {

ActionDecision decideAction(const ToastOrigin& origin, const std::optional<Url>& url, const std::string& rawURL,
                            bool userActivatedLink) {
    using Kind = ActionDecision::Kind;
    if (rawURL.empty()) return {Kind::cancel, std::nullopt};
    if (url && origin.isSameOrigin(*url)) return {Kind::allow, std::nullopt};
    // Compared with the raw text, so it holds whether or not the URL parsed, and only for this
    // exact string.
    if (rawURL == "about:blank") return {Kind::allow, std::nullopt};
    std::string scheme = url ? url->schemeLower() : std::string();
    if (userActivatedLink && (scheme == "https" || scheme == "http" || scheme == "mailto")) {
        return {Kind::openExternally, std::nullopt};
    }
    // Only the scheme goes into the log line; the rest of the URL is left out.
    return {Kind::cancel, "blocked navigation to " + (scheme.empty() ? std::string("?") : scheme) + " URL"};
}

std::optional<int> httpErrorForResponse(bool isMainFrameMainResource, bool isHTTP, int statusCode) {
    if (isMainFrameMainResource && isHTTP && statusCode >= 400) return statusCode;
    return std::nullopt;
}

bool opensNewWindowExternally(const std::optional<Url>& url) {
    if (!url) return false;
    auto scheme = url->schemeLower();
    return scheme == "https" || scheme == "http";
}

}  // namespace torvane::ToastNavigationPolicy
