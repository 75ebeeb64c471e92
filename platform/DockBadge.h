#pragma once
// The badge on the application's launcher icon.
#include <optional>
#include <string>

namespace torvane {

class DockBadge {
public:
    virtual ~DockBadge() = default;
    // No label removes the badge. Main thread.
    virtual void setBadgeLabel(const std::optional<std::string>& label) = 0;
};

}  // namespace torvane
