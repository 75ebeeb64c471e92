#include "toast/gtk/BreakglassHotKey.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>

#include <string>

namespace torvane::gtk {
namespace {

// The grab needs an X11 display; the key binder serves the default one.
int installHandler() {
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

}  // namespace

BreakglassHotKey::BreakglassHotKey(const log::Logger& logger, std::function<void()> action)
    : action_(std::move(action)) {
    int install = installHandler();
    int registerStatus = -1;
    if (install == 0) {
        registered_ = keybinder_bind_full(accelerator, pressed, this, nullptr);
        registerStatus = registered_ ? 0 : -1;
    }
    if (install != 0 || registerStatus != 0) {
        logger.error("breakglass hotkey unavailable (install " + std::to_string(install) + ", register " +
                     std::to_string(registerStatus) + ")");
    }
}

BreakglassHotKey::~BreakglassHotKey() {
    if (registered_) keybinder_unbind(accelerator, pressed);
}

void BreakglassHotKey::pressed(const char*, void* self) {
    auto* hotKey = static_cast<BreakglassHotKey*>(self);
    if (hotKey && hotKey->action_) hotKey->action_();
}

}  // namespace torvane::gtk
