#pragma once
// The enrollment sheet's decisions: which navigations its web view makes,
// which responses become downloads, what a new-window request does, which
// height reports count, and the page script that makes them.
#include <optional>
#include <string>

#include "browser/BrowserTerms.h"
#include "browser/NavigationPolicy.h"
#include "platform/Url.h"

namespace torvane::EnrollmentSheetRules {

constexpr const char* heightMessageName = "enrollmentContentHeight";
// The isolated script world the page script and its handler live in.
constexpr const char* scriptWorldName = "torvane-enrollment";

NavigationActionDecision decideAction(const std::string& torvaneHost, const std::optional<Url>& url,
                                      NavigationType type, const std::optional<Url>& currentURL);
// True when the response becomes a download; no HTTP status is looked at.
bool isDownload(const NavigationResponse& response);
// A new window: load it in the sheet (kind loadInWindow), open it outside, or nothing.
NewWindowDecision decideNewWindow(const std::string& torvaneHost, const std::optional<Url>& url);

// A height report's value, when it counts: a finite number above 0.
std::optional<double> contentHeight(const std::optional<double>& reported);

// The page script with the server's host and the style sheet filled in.
std::string pageScript(const std::string& torvaneHost);

}  // namespace torvane::EnrollmentSheetRules
