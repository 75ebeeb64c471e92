/*
 * Decisions for a web view that enrolls a device, each worked out from its arguments alone.
 * Navigations and new-window requests are matched against the given host first, then by scheme
 * with the sets NavigationPolicy keeps; unlike that class, nothing here remembers a sign-in flow.
 * The page script is an embedded template in which two markers are replaced by quoted values.
 */
#include "browser/EnrollmentSheetRules.h"

#include <cmath>

#include "browser/scripts/enrollmentSheet.js.h"

namespace torvane::EnrollmentSheetRules {
namespace {

using Verdict = NavigationActionDecision::Verdict;

// A JSON string literal.
std::string jsString(const std::string& text) {
    std::string out = "\"";
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control characters without a short form become a six-character escape: for 0x1F
                // the high four bits give 1 and the low four give f, so it ends in 001f. Bytes
                // from 0x80 up pass unchanged, which keeps UTF-8 text whole; c is unsigned so that
                // they don't compare as below 0x20.
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void replace(std::string& text, std::string_view marker, const std::string& value) {
    // Only the first occurrence is replaced, and a missing marker leaves the text as it was.
    auto at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), value);
}

std::string pathExtensionLower(const std::optional<Url>& url) {
    if (!url) return {};
    const std::string& path = url->path();
    auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    // A leading dot doesn't start an extension: ".mobileconfig" gives nothing, "a.b.MobileConfig"
    // gives "mobileconfig".
    if (dot == std::string::npos || dot == 0) return {};
    return asciiLower(last.substr(dot + 1));
}

}  // namespace

NavigationActionDecision decideAction(const std::string& torvaneHost, const std::optional<Url>& url,
                                      NavigationType type, const std::optional<Url>& currentURL) {
    if (!url) return {Verdict::cancel};
    auto host = BrowserTerms::hostOf(url);
    const std::string scheme = url->schemeLower();
    if (host && *host == torvaneHost) return {Verdict::allow};
    if (scheme == "about") return {Verdict::allow};
    if (NavigationPolicy::authenticatorSchemes().contains(scheme)) {
        NavigationActionDecision decision{Verdict::cancel};
        decision.openOutside = *url;
        return decision;
    }
    if (scheme == "https") {
        // These two types may go to any https host; every other type, such as a link click or a
        // reload, must stay on the host now shown.
        if (type == NavigationType::other || type == NavigationType::formSubmitted) return {Verdict::allow};
        if (BrowserTerms::isSameHost(host, BrowserTerms::hostOf(currentURL))) return {Verdict::allow};
    }
    NavigationActionDecision decision{Verdict::cancel};
    // Only a clicked link is handed outside. A reload or a step back that gets this far is just
    // cancelled.
    if (type == NavigationType::linkActivated && NavigationPolicy::mayOpenOutside(*url)) decision.openOutside = *url;
    return decision;
}

bool isDownload(const NavigationResponse& response) {
    if (response.mimeType == "application/x-apple-aspen-config") return true;
    if (pathExtensionLower(response.url) == "mobileconfig") return true;
    return !response.canShowMIMEType;
}

NewWindowDecision decideNewWindow(const std::string& torvaneHost, const std::optional<Url>& url) {
    using Kind = NewWindowDecision::Kind;
    if (!url) return {Kind::nothing};
    auto host = BrowserTerms::hostOf(url);
    if (host && *host == torvaneHost) return {Kind::loadInWindow};
    if (NavigationPolicy::mayOpenOutside(*url)) return {Kind::openOutside};
    return {Kind::nothing};
}

std::optional<double> contentHeight(const std::optional<double>& reported) {
    // NaN needs the isfinite test, because NaN <= 0 is false.
    if (!reported || !std::isfinite(*reported) || *reported <= 0) return std::nullopt;
    return reported;
}

std::string pageScript(const std::string& torvaneHost) {
    static const std::string styleSheet =
        "#main-content { padding: 28px 32px; }\n"
        ".content-with-sidebar { gap: 40px; }\n"
        ".device-instructions-content { gap: 20px; }\n"
        ".device-instructions-content h1 { font-size: 24px; line-height: 1.3; }\n"
        ".device-instructions-content ol { gap: 14px; }\n"
        ".device-instructions-content li { gap: 10px; }";
    std::string script(embedded::enrollmentSheet);
    // jsString adds the quotation marks, so the marker gives way to a whole string literal.
    replace(script, "__TORVANE_HOST__", jsString(torvaneHost));
    replace(script, "__TORVANE_STYLE__", jsString(styleSheet));
    return script;
}

}  // namespace torvane::EnrollmentSheetRules
