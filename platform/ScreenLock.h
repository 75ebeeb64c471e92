#pragma once

namespace torvane::ScreenLock {

// True only when the session's screen saver (org.freedesktop.ScreenSaver on the
// session bus) or logind (the session's LockedHint) says the screen is locked.
// No bus, no service or no answer counts as unlocked.
bool isLocked();

}  // namespace torvane::ScreenLock
