#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Url.h"

namespace torvane {

struct NotifyOptions {
    Url url;  // always https with a non-empty host
    bool isDetachedChild = false;
    std::optional<std::int32_t> handshakeFD;  // never negative
    // --user: show the toast in that user's graphical session (found through
    // logind) rather than on the caller's own display.
    std::optional<std::string> userName;
    // The child only: the logind session it was started in, whose lock state counts.
    std::optional<std::string> logindSession;
};

}  // namespace torvane
