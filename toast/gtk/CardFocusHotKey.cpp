/*
 * Holds the shortcut's grab from construction to destruction; if the grab fails, that is logged
 * and the action never runs.
 */
#include "toast/gtk/CardFocusHotKey.h"

#include <keybinder.h>

#include "toast/gtk/KeyBinder.h"

namespace torvane::gtk {

CardFocusHotKey::CardFocusHotKey(const log::Logger& logger, std::function<void(guint32)> action)
    : action_(std::move(action)) {
    if (prepareKeyBinder() == 0) registered_ = keybinder_bind_full(accelerator, pressed, this, nullptr);
    if (!registered_) logger.error("card focus hotkey unavailable");
}

CardFocusHotKey::~CardFocusHotKey() {
    if (registered_) keybinder_unbind(accelerator, pressed);
}

void CardFocusHotKey::pressed(const char*, void* self) {
    auto* hotKey = static_cast<CardFocusHotKey*>(self);
    // The time is read inside the handler because the key binder reports it only while it
    // dispatches the key event.
    if (hotKey && hotKey->action_) hotKey->action_(keybinder_get_current_event_time());
}

}  // namespace torvane::gtk
