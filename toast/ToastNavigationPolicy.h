#pragma once
// Which navigations the toast's web view may make: its own origin and
// about:blank stay in the toast, links the user activates to the web or to mail
// go to the user's own programs, everything else is blocked.
#include <optional>
#include <string>

#include "platform/Url.h"
#include "toast/ToastOrigin.h"

namespace torvane::ToastNavigationPolicy {

struct ActionDecision {
    enum class Kind { allow, cancel, openExternally };
    Kind kind;
    // For a blocked navigation: the debug line to log.
    std::optional<std::string> logLine;
    bool operator==(const ActionDecision&) const = default;
};

// A navigation of any frame. `url` is empty when the request has none (or it
// does not parse); `userActivatedLink` when the user clicked a link.
ActionDecision decideAction(const ToastOrigin& origin, const std::optional<Url>& url, const std::string& rawURL,
                            bool userActivatedLink);

// A response: the status to end the toast with, or nothing to let it through.
std::optional<int> httpErrorForResponse(bool isMainFrameMainResource, bool isHTTP, int statusCode);

// A request for a new window: whether the URL goes to the user's browser. The
// toast never opens a second window either way.
bool opensNewWindowExternally(const std::optional<Url>& url);

}  // namespace torvane::ToastNavigationPolicy
