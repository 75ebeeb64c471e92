#pragma once
// The global queues: work that runs off the main thread, at once or after a delay.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/MainLoop.h"

namespace torvane {

class BackgroundQueue {
public:
    virtual ~BackgroundQueue() = default;
    virtual void async(std::function<void()> work) = 0;
    // Dropping or cancelling the returned Timer before it is due stops the work.
    [[nodiscard]] virtual std::unique_ptr<Timer> asyncAfter(std::chrono::milliseconds delay,
                                                            std::function<void()> work) = 0;
};

}  // namespace torvane
