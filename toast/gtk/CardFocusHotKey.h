#pragma once
// The shortcut that gives a shown card the keyboard: Super+Shift+N, grabbed
// for the whole X display like the break-glass key. The card never takes the
// keyboard by itself (it would interrupt the user's typing); with this key a
// keyboard or screen-reader user reaches its buttons with Tab, Space and
// Enter. It exists while the object does.
#include <glib.h>

#include <functional>

#include "platform/Log.h"
#include "toast/ToastPlatform.h"

namespace torvane::gtk {

class CardFocusHotKey final : public HotKeyRegistration {
public:
    static constexpr const char* accelerator = "<Super><Shift>n";

    // The action gets the key press's X server time, for the window manager's
    // focus-stealing rules.
    CardFocusHotKey(const log::Logger& logger, std::function<void(guint32 eventTime)> action);
    ~CardFocusHotKey() override;
    CardFocusHotKey(const CardFocusHotKey&) = delete;
    CardFocusHotKey& operator=(const CardFocusHotKey&) = delete;

    bool isRegistered() const { return registered_; }

private:
    static void pressed(const char* keystring, void* self);

    std::function<void(guint32)> action_;
    bool registered_ = false;
};

}  // namespace torvane::gtk
