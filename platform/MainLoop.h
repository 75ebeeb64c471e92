#pragma once
// The main thread's queue and its timers, as the core sees them. The shipped
// program runs them on the GLib main loop (platform/gtk/GLibMainLoop.h); tests
// use a loop with a controllable clock (tests/support/ManualMainLoop.h).
//
// Timers do not keep their owner alive: a callback captures a weak_ptr to it
// and does nothing once it is gone. Dropping or cancelling a Timer stops it.
#include <chrono>
#include <functional>
#include <memory>

namespace torvane {

class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};

class MainLoop {
public:
    virtual ~MainLoop() = default;

    // Runs the work on the main thread after the current event; callable from any thread.
    virtual void post(std::function<void()> work) = 0;

    // Runs the work once on the main thread after the delay; main thread only.
    [[nodiscard]] virtual std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay,
                                                          std::function<void()> work) = 0;

    // Runs the work on the main thread every interval until cancelled; main thread only.
    [[nodiscard]] virtual std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval,
                                                        std::function<void()> work) = 0;
};

}  // namespace torvane
