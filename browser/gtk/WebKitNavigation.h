#pragma once
// What the window and its enrollment sheet read from a WebKit navigation action.
#include <webkit2/webkit2.h>

#include <optional>

#include "browser/BrowserTerms.h"
#include "browser/NavigationPolicy.h"
#include "platform/Url.h"

namespace torvane::gtk {

inline NavigationType navigationType(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::linkActivated;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::formSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::backForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::formResubmitted;
        case WEBKIT_NAVIGATION_TYPE_OTHER: return NavigationType::other;
    }
    return NavigationType::other;
}

inline NavigationType navigationType(WebKitNavigationAction* action) {
    return navigationType(webkit_navigation_action_get_navigation_type(action));
}

inline std::optional<Url> requestURL(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? BrowserTerms::parseWebURL(uri) : std::nullopt;
}

}  // namespace torvane::gtk
