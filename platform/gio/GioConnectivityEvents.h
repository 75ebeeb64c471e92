#pragma once
// ConnectivityEvents from GIO: the default GNetworkMonitor's "network-changed"
// turning available, and logind's PrepareForSleep(false) (the computer woke)
// on the system bus. Both arrive on the GLib main loop, the main thread.
#include <memory>

#include "platform/ConnectivityEvents.h"

namespace torvane::gio {

// Starts listening at once; stops when the object goes. The system bus is
// joined asynchronously: a computer without one only loses the wake-up events.
std::shared_ptr<ConnectivityEvents> makeConnectivityEvents();

}  // namespace torvane::gio
