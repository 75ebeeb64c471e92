#pragma once
// What the window and its enrollment sheet read from a WebKit navigation
// action, and how both reload their page.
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

// Reloads the view's page. WebKit reloads the committed document: during a
// page's first load that is none (a blank one), and the reload would cancel
// the page on its way. A load not yet committed (`provisional`: started,
// neither committed nor finished) is started again instead.
inline void reloadPage(WebKitWebView* view, bool provisional) {
    const char* pending = provisional ? webkit_web_view_get_uri(view) : nullptr;
    if (pending && *pending) {
        webkit_web_view_load_uri(view, pending);
    } else {
        webkit_web_view_reload(view);
    }
}

}  // namespace torvane::gtk
