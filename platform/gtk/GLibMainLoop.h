#pragma once
// MainLoop on the default GLib main context.
#include "platform/MainLoop.h"

namespace torvane::gtk {

class GLibMainLoop final : public MainLoop {
public:
    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay, std::function<void()> work) override;
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> work) override;
};

}  // namespace torvane::gtk
