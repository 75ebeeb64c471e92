#pragma once
// Recognises the management server's generic error page from a page's visible
// text; both web views embed this expression in their own page checks.
#include <string>

namespace torvane::TorvaneErrorPage {

// A JavaScript boolean expression over a variable named `text`: true when at
// least two of the server's error phrases occur in it.
std::string matchesExpression();

}  // namespace torvane::TorvaneErrorPage
