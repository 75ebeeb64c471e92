#pragma once
// Moments when the way to the server may have come back: the network became
// available, or the computer woke from sleep. The shipped program takes them
// from GIO's network monitor and logind's PrepareForSleep
// (platform/gio/GioConnectivityEvents.h).
#include <functional>

namespace torvane {

class ConnectivityEvents {
public:
    virtual ~ConnectivityEvents() = default;

    // Both run on the main thread; set them before the events start.
    std::function<void()> onNetworkUp;
    std::function<void()> onResumed;
};

}  // namespace torvane
