#pragma once
#include <cstdint>
#include <optional>

#include "platform/Url.h"

namespace torvane {

struct NotifyOptions {
    Url url;  // always https with a non-empty host
    bool isDetachedChild = false;
    std::optional<std::int32_t> handshakeFD;  // never negative
};

}  // namespace torvane
