/*
 * Runs queued work on a fixed set of threads, at once or after a delay. Both kinds go into due_
 * under their due time, and idle workers sleep on wake_ until the front entry is due. One mutex
 * guards the queue, the stop flag and the cancelled flags.
 */
#include "platform/WorkerPool.h"

#include <pthread.h>

namespace torvane {

// Cancels through the item it shares with the pool; outliving the pool is harmless.
class WorkerPool::Handle final : public Timer {
public:
    Handle(std::shared_ptr<std::mutex> mutex, std::weak_ptr<Item> item)
        : mutex_(std::move(mutex)), item_(std::move(item)) {}
    // Dropping the handle cancels as well, so a caller must keep the Timer until the work has
    // started.
    ~Handle() override { cancel(); }
    void cancel() override {
        std::lock_guard lock(*mutex_);
        if (auto item = item_.lock()) item->cancelled = true;
    }

private:
    // Shared with the pool so that cancel() can still lock it after the pool is gone.
    std::shared_ptr<std::mutex> mutex_;
    std::weak_ptr<Item> item_;
};

WorkerPool::WorkerPool(unsigned threads) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "torvane-queue");
            loop();
        });
    }
}

WorkerPool::~WorkerPool() { shutdown(); }

// Discards work that has not started and waits for work that is running. A second call, such as
// the destructor's, finds no thread left to join.
void WorkerPool::shutdown() {
    {
        std::lock_guard lock(*mutex_);
        stopping_ = true;
        due_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void WorkerPool::async(std::function<void()> work) { enqueue(Clock::now(), std::move(work)); }

std::unique_ptr<Timer> WorkerPool::asyncAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    auto item = enqueue(Clock::now() + delay, std::move(work));
    return std::make_unique<Handle>(mutex_, item);
}

std::shared_ptr<WorkerPool::Item> WorkerPool::enqueue(Clock::time_point due, std::function<void()> work) {
    auto item = std::make_shared<Item>(Item{std::move(work)});
    {
        std::lock_guard lock(*mutex_);
        // After shutdown the work is dropped without notice.
        if (stopping_) return item;
        due_.emplace(due, item);
    }
    wake_.notify_one();
    return item;
}

void WorkerPool::loop() {
    std::unique_lock lock(*mutex_);
    while (!stopping_) {
        if (due_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = due_.begin();
        if (first->first > Clock::now()) {
            // A copy: the entry may be gone (cancelled, shut down) while this thread waits.
            const auto due = first->first;
            wake_.wait_until(lock, due);
            continue;
        }
        auto item = std::move(first->second);
        due_.erase(first);
        // Past this check the work runs to its end; cancel() only sets the flag and does not wait.
        if (item->cancelled) continue;
        auto work = std::move(item->work);
        // Unlocked during the call, so work may queue more work or cancel timers.
        lock.unlock();
        work();
        work = nullptr;  // release captures outside the lock
        lock.lock();
    }
}

}  // namespace torvane
