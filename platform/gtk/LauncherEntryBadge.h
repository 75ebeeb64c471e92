#pragma once
// The launcher badge through the com.canonical.Unity.LauncherEntry "Update"
// signal, which Ubuntu Dock, Dash to Dock, KDE Plasma and Plank read. The
// session-bus connection stays open for the life of the object: docks drop the
// badge when its sender disconnects.
#include <gio/gio.h>

#include <string>

#include "platform/DockBadge.h"
#include "platform/gtk/GRef.h"

namespace torvane::gtk {

class LauncherEntryBadge final : public DockBadge {
public:
    // desktopId: the .desktop file name, e.g. "com.torvane.desktop.desktop".
    explicit LauncherEntryBadge(const std::string& desktopId, GRefPtr<GDBusConnection> connection = {});

    // A label that is a decimal count shows that count; no label hides the badge.
    void setBadgeCount(std::optional<std::int64_t> count) override;

    static constexpr const char* interfaceName = "com.canonical.Unity.LauncherEntry";
    const std::string& applicationURI() const { return appURI_; }

private:
    std::string appURI_;
    std::string objectPath_;
    GRefPtr<GDBusConnection> connection_;
};

}  // namespace torvane::gtk
