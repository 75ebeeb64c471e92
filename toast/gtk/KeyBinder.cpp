#include "toast/gtk/KeyBinder.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>

namespace torvane::gtk {

// The grab needs an X11 display; the key binder serves the default one.
int prepareKeyBinder() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return -1;
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        // Without this, combinations with Shift never fire.
        keybinder_set_use_cooked_accelerators(FALSE);
        initialised = true;
    }
    return 0;
#else
    return -1;
#endif
}

}  // namespace torvane::gtk
