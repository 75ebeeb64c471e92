#pragma once
// The toast page's own origin (scheme https, host, port) and the tests that
// keep the bridge and navigations on it.
#include <optional>
#include <string>
#include <string_view>

#include "platform/Url.h"

namespace torvane {

class ToastOrigin {
public:
    explicit ToastOrigin(const Url& pageURL);

    const std::optional<std::string>& expectedHost() const { return expectedHost_; }
    int expectedPort() const { return expectedPort_; }

    // A navigation target on the page's own origin.
    bool isSameOrigin(const Url& url) const;

    // A sender's security origin as its document reports it (`self.origin`,
    // e.g. "https://host:8443", the port left out when it is the default one).
    bool acceptsSecurityOrigin(std::string_view origin) const;

private:
    std::optional<std::string> expectedHost_;
    int expectedPort_;
};

}  // namespace torvane
