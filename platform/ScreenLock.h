#pragma once
#include <string>

namespace torvane::ScreenLock {

// True only when the session's screen saver (org.freedesktop.ScreenSaver on the
// session bus) or logind (the session's LockedHint) says the screen is locked.
// No bus, no service or no answer counts as unlocked.
// sessionObject: the logind session whose LockedHint counts (a process started
// in a session from outside it); empty: the caller's own session.
bool isLocked(const std::string& sessionObject = {});

}  // namespace torvane::ScreenLock
