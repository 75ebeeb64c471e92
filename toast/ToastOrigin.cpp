#include "toast/ToastOrigin.h"

namespace torvane {

ToastOrigin::ToastOrigin(const Url& pageURL)
    : expectedHost_(pageURL.hostLower()), expectedPort_(pageURL.port().value_or(443)) {
    if (expectedHost_ && expectedHost_->empty()) expectedHost_.reset();
}

bool ToastOrigin::isSameOrigin(const Url& url) const {
    if (url.schemeLower() != "https") return false;
    auto host = url.hostLower();
    if (host && !host->empty()) {
        if (!expectedHost_ || *host != *expectedHost_) return false;
    } else if (expectedHost_) {
        return false;
    }
    return url.port().value_or(443) == expectedPort_;
}

bool ToastOrigin::acceptsSecurityOrigin(std::string_view origin) const {
    if (!expectedHost_) return false;
    // An opaque origin serialises as "null" and has no parts to compare.
    auto parsed = Url::parse(origin);
    if (!parsed) return false;
    if (parsed->schemeLower() != "https") return false;
    auto host = parsed->hostLower();
    if (!host || *host != *expectedHost_) return false;
    // The origin leaves out a default port; WebKit's origin object reports it as 0.
    int port = parsed->port().value_or(0);
    if (port == 0) port = 443;
    return port == expectedPort_;
}

}  // namespace torvane
