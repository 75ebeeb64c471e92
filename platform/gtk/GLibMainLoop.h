#pragma once
// MainLoop on the default GLib main context.
#include <memory>

#include "platform/MainLoop.h"

namespace torvane::gtk {

class GLibMainLoop final : public MainLoop {
public:
    GLibMainLoop();
    ~GLibMainLoop() override;

    void post(std::function<void()> work) override;
    // Once the loop has stopped: drops every posted work not yet run, and all
    // work posted later, unrun. What the work holds is released, so a thread
    // waiting for it to run wakes up instead of hanging the program's exit.
    // Main thread.
    void stop();
    std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay, std::function<void()> work) override;
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> work) override;

private:
    struct Posted;
    std::shared_ptr<Posted> posted_;
};

}  // namespace torvane::gtk
