#pragma once
// The key binder that grabs the toast's global shortcuts on the X display.

namespace torvane::gtk {

// Prepares the key binder once per process; 0 when shortcuts can be grabbed,
// -1 without an X11 display.
int prepareKeyBinder();

}  // namespace torvane::gtk
