/*
 * Runs the work on a thread that waits on a condition variable until the delay ends or cancel()
 * sets the flag; work already begun is not interrupted.
 */
#include "platform/DelayedWork.h"

namespace torvane {

DelayedWork::DelayedWork(std::chrono::milliseconds delay, std::function<void()> work) {
    thread_ = std::thread([this, delay, work = std::move(work)] {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, delay, [this] { return cancelled_; })) return;
        // Released first, so that the work may itself call cancel() without deadlock.
        lock.unlock();
        work();
    });
}

DelayedWork::~DelayedWork() {
    cancel();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // destroyed from its own work: nothing left to wait for
        } else {
            thread_.join();
        }
    }
}

void DelayedWork::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

}  // namespace torvane
