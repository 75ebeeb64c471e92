#pragma once
// A cancellable piece of work run once on its own background thread after a delay.
// Used where the main loop may be stuck (the notify child's watchdog).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/MainLoop.h"

namespace torvane {

class DelayedWork final : public Timer {
public:
    DelayedWork(std::chrono::milliseconds delay, std::function<void()> work);
    ~DelayedWork() override;  // cancels and waits for the thread
    DelayedWork(const DelayedWork&) = delete;
    DelayedWork& operator=(const DelayedWork&) = delete;

    void cancel() override;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace torvane
