#pragma once
// The host terms every decision of the window uses: a URL's host (lower-cased,
// absent without an authority), "same host" over optional hosts, and reading
// the URIs WebKit hands over, which may keep characters a strict parser refuses.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Url.h"

namespace torvane::BrowserTerms {

using Host = std::optional<std::string>;
// Monotonic time as the sign-in flow's age sees it; tests step it by hand.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Parses as WebKit does: characters outside RFC 3986 after the authority
// ("?ids[]=1", "|", "{}", "^", spaces) are percent-encoded first, as the WHATWG
// URL rules would. No value for an empty or hopeless text.
std::optional<Url> parseWebURL(std::string_view text);

// Lower-cased and written as the engine writes hosts (canonicalHost), so that
// every spelling of one host is the same host; absent without an authority.
Host hostOf(const std::optional<Url>& url);
inline bool isSameHost(const Host& a, const Host& b) { return a == b; }

}  // namespace torvane::BrowserTerms
