#pragma once
// The break-glass shortcut: Super+Shift+X, grabbed for the whole X display so
// that it closes a visible toast whichever program has the keyboard. It exists
// while the object does.
#include <functional>

#include "platform/Log.h"
#include "toast/ToastPlatform.h"

namespace torvane::gtk {

class BreakglassHotKey final : public HotKeyRegistration {
public:
    // Command maps to Super on this desktop.
    static constexpr const char* accelerator = "<Super><Shift>x";

    BreakglassHotKey(const log::Logger& logger, std::function<void()> action);
    ~BreakglassHotKey() override;
    BreakglassHotKey(const BreakglassHotKey&) = delete;
    BreakglassHotKey& operator=(const BreakglassHotKey&) = delete;

    bool isRegistered() const { return registered_; }

private:
    static void pressed(const char* keystring, void* self);

    std::function<void()> action_;
    bool registered_ = false;
};

}  // namespace torvane::gtk
