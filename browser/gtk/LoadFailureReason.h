#pragma once
// What a failed main-frame load of WebKit means for the window: no failure of
// the page at all (cancelled, or ended by a decision), a failure that is not
// the network's (the engine refused the content), or the server out of reach
// for a reason the window's own page names.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <variant>

#include "browser/UnreachablePage.h"

namespace torvane::gtk {

struct LoadNotFailed {};
struct LoadFailedOtherwise {};
using LoadFailure = std::variant<LoadNotFailed, LoadFailedOtherwise, UnreachableReason>;

// `tlsErrors`: what load-failed-with-tls-errors reported for this load (0 when
// it was not emitted).
LoadFailure classifyLoadFailure(const GError* error, GTlsCertificateFlags tlsErrors);

}  // namespace torvane::gtk
