#pragma once
// The one "poll until a deadline" loop of the tests: for conditions that other
// processes (a server, an X client, a child) make true in their own time.
#include <chrono>
#include <thread>

namespace torvane::testing {

// Checks the condition, then waits with `pause()` and checks again until it
// holds or the bound has passed; false when the bound passed first. The
// condition is always checked at least once.
template <typename Condition, typename Pause>
bool pollUntil(Condition&& condition, std::chrono::milliseconds bound, Pause&& pause) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pause();
    }
    return true;
}

// pollUntil, sleeping `interval` between checks.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    return pollUntil(condition, bound, [interval] { std::this_thread::sleep_for(interval); });
}

// The other side of eventually, for "nothing happened": true when the
// condition stayed false for the whole bound, false as soon as it holds. One
// read right after the event that would cause it proves nothing (the effect may
// still be on its way); a bound of a few seconds gives it the time to show.
template <typename Condition>
bool staysFalse(Condition&& condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
    return !eventually(condition, bound, interval);
}

}  // namespace torvane::testing
