#pragma once
// The dock application's primary process, in a module of its own on GLib and
// GIO only (torvane-dock.so): the executable loads it once the front door made
// this launch the primary one. Only C types cross the module boundary.

namespace torvane::DockEntry {

inline constexpr const char* moduleName = "torvane-dock.so";
inline constexpr const char* runEntryPoint = "torvane_dock_run";

// frontDoor: the GApplication that owns the application's name (FrontDoor.h),
// adopted; openURL: a deep link to handle at launch, or null. Returns the exit status.
using RunFunction = int (*)(void* frontDoor, const char* openURL, int launchedInBackground);

}  // namespace torvane::DockEntry
