#pragma once
// Delayed background work owned by its user: each piece runs at most once, on
// the background queue, and whatever has not run is cancelled when the owner
// drops the set. The work itself must hold its own owner weakly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/BackgroundQueue.h"

namespace torvane {

class PendingWork {
public:
    explicit PendingWork(std::shared_ptr<BackgroundQueue> queue);
    ~PendingWork();
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;

    void after(std::chrono::milliseconds delay, std::function<void()> work);
    // Cancels everything not yet run; later calls to after() work as before.
    void cancelAll();

private:
    struct Timers {
        std::mutex mutex;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::unique_ptr<Timer>> pending;
    };
    std::shared_ptr<BackgroundQueue> queue_;
    std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

}  // namespace torvane
