#pragma once
// The badge on the application's launcher icon.
#include <cstdint>
#include <optional>

namespace torvane {

class DockBadge {
public:
    virtual ~DockBadge() = default;
    // Shows the count; no value removes the badge. Main thread.
    virtual void setBadgeCount(std::optional<std::int64_t> count) = 0;
};

}  // namespace torvane
