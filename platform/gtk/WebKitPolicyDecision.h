#pragma once
// One reader of WebKit's policy decisions for every web view of ours: what a
// navigation action or a response asks, read the same way, and the answer
// given back. New-window actions are let through to "create", the one place
// that handles new windows.
#include <webkit2/webkit2.h>

#include <string>

namespace torvane::gtk {

enum class PolicyAnswer { use, ignore, download };

struct NavigationAsked {
    WebKitNavigationAction* action;
    std::string uri;  // of the request; empty without one
    WebKitNavigationType type;
};

struct ResponseAsked {
    std::string uri;  // empty without one
    bool isHTTP;      // http or https: the status is the server's
    int status;
    std::string mimeType;
    bool mimeTypeSupported;  // the web view can show it
    bool mainFrameMainResource;
};

// Answers a "decide-policy" signal: `navigation(const NavigationAsked&)` and
// `response(const ResponseAsked&)` return a PolicyAnswer.
template <typename OnNavigation, typename OnResponse>
gboolean answerPolicyDecision(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, OnNavigation&& navigation,
                              OnResponse&& response) {
    PolicyAnswer answer;
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            answer = navigation(
                NavigationAsked{action, uri ? uri : "", webkit_navigation_action_get_navigation_type(action)});
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: answer = PolicyAnswer::use; break;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* uriResponse = webkit_response_policy_decision_get_response(responseDecision);
            const char* uri = webkit_uri_response_get_uri(uriResponse);
            const char* mime = webkit_uri_response_get_mime_type(uriResponse);
            bool isHTTP =
                uri && (g_ascii_strncasecmp(uri, "https:", 6) == 0 || g_ascii_strncasecmp(uri, "http:", 5) == 0);
            answer = response(ResponseAsked{
                uri ? uri : "", isHTTP, int(webkit_uri_response_get_status_code(uriResponse)), mime ? mime : "",
                bool(webkit_response_policy_decision_is_mime_type_supported(responseDecision)),
                bool(webkit_response_policy_decision_is_main_frame_main_resource(responseDecision))});
            break;
        }
        default: return FALSE;
    }
    switch (answer) {
        case PolicyAnswer::use: webkit_policy_decision_use(decision); break;
        case PolicyAnswer::ignore: webkit_policy_decision_ignore(decision); break;
        case PolicyAnswer::download: webkit_policy_decision_download(decision); break;
    }
    return TRUE;
}

}  // namespace torvane::gtk
