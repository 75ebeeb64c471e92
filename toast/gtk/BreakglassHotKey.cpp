/*
 * Binds the shortcut on construction and unbinds it on destruction, so the key binder does not
 * call back with a pointer to an object that is gone.
 */
#include "toast/gtk/BreakglassHotKey.h"

#include <keybinder.h>

#include <string>

#include "toast/gtk/KeyBinder.h"

namespace torvane::gtk {

BreakglassHotKey::BreakglassHotKey(const log::Logger& logger, std::function<void()> action)
    : action_(std::move(action)) {
    int install = prepareKeyBinder();
    // Stays -1 when preparation fails, so the log tells a missing X11 display (install -1,
    // register -1) from a refused grab (install 0, register -1).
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
