#pragma once
// Bringing the program's window forward when the user asked for it from
// elsewhere (a launcher, a deep link, a second launch), as far as the desktop
// allows. On X11 the launcher's startup id lets the window manager give the
// window the focus. On Wayland only the compositor can unminimise or raise a
// window, through an activation token: the launcher's, when the launch carried
// one; without one a window already mapped is taken down and mapped again,
// which every compositor shows (a window asking for activation with a token
// of its own making is refused by mutter and only marked as wanting attention).
#include <gtk/gtk.h>

namespace torvane::gtk::WindowActivation {

// The launch being handled carried these (either may be null or empty): the
// X11 startup-notification id and the Wayland activation token. Used by the
// next present() only.
void setLaunchIdentifiers(const char* startupId, const char* activationToken);

// Shows the window, unminimised and in front where the desktop allows it.
void present(GtkWindow* window);

}  // namespace torvane::gtk::WindowActivation
