/*
 * Keeps each delayed timer in a map under an id, and work runs only if it can still remove its own
 * entry; cancelAll() empties the map and so stops whatever has not got that far.
 */
#include "platform/PendingWork.h"

#include <utility>

namespace torvane {

PendingWork::PendingWork(std::shared_ptr<BackgroundQueue> queue) : queue_(std::move(queue)) {}

PendingWork::~PendingWork() { cancelAll(); }

void PendingWork::cancelAll() {
    std::map<std::uint64_t, std::unique_ptr<Timer>> cancelled;
    {
        std::lock_guard lock(timers_->mutex);
        cancelled.swap(timers_->pending);
    }
    // Cancelled outside the lock: a timer's cancel may wait for its work to end.
    cancelled.clear();
}

void PendingWork::after(std::chrono::milliseconds delay, std::function<void()> work) {
    std::weak_ptr<Timers> weakTimers = timers_;
    // Held until the entry is in the map: with a very short delay the work could otherwise look
    // for it too early and take itself for cancelled.
    std::lock_guard lock(timers_->mutex);
    auto id = timers_->nextId++;
    auto timer = queue_->asyncAfter(delay, [weakTimers, id, work = std::move(work)] {
        auto timers = weakTimers.lock();
        if (!timers) return;
        // Outlives the inner block, so the timer is destroyed after the work and without the lock.
        std::unique_ptr<Timer> finished;
        {
            std::lock_guard doneLock(timers->mutex);
            auto it = timers->pending.find(id);
            if (it == timers->pending.end()) return;  // cancelled meanwhile
            finished = std::move(it->second);
            timers->pending.erase(it);
        }
        work();
    });
    timers_->pending.emplace(id, std::move(timer));
}

}  // namespace torvane
