#pragma once
// A main loop with a clock that moves only when the test says so. Other threads
// may post to it (an HTTP client's completions, a D-Bus listener); work and
// timers run on the test thread only, when it drains, advances the clock or
// waits with runUntil.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/MainLoop.h"

namespace torvane::testing {

class ManualMainLoop final : public MainLoop, public std::enable_shared_from_this<ManualMainLoop> {
public:
    using Clock = std::chrono::milliseconds;

    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        }
        wake_.notify_all();
    }
    std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
        return add(delay, std::move(work), Clock::zero());
    }
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> work) override {
        return add(interval, std::move(work), interval);
    }

    // Wakes a runUntil so that it looks at its condition again.
    void poke() {
        post([] {});
    }

    void drain() {
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return;
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
        }
    }

    // Runs posted work until the condition holds; false if it did not within
    // the bound (a failure bound, not a measured delay).
    template <typename Condition>
    bool runUntil(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            drain();
            if (condition()) return true;
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) {
                lock.unlock();
                drain();
                return condition();
            }
        }
    }

    // Moves the clock forward, firing due timers in order on this thread.
    void advance(std::chrono::milliseconds by) {
        Clock target;
        {
            std::lock_guard lock(mutex_);
            target = now_ + by;
        }
        drain();
        while (true) {
            std::shared_ptr<Entry> entry;
            {
                std::lock_guard lock(mutex_);
                auto next = timers_.end();
                for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                    if (next == timers_.end() || it->second->due < next->second->due) next = it;
                }
                if (next == timers_.end() || next->second->due > target) break;
                entry = next->second;
                now_ = entry->due;
                if (entry->interval > Clock::zero()) {
                    entry->due += entry->interval;
                } else {
                    timers_.erase(next);
                }
            }
            entry->work();
            drain();
        }
        std::lock_guard lock(mutex_);
        now_ = target;
    }

    Clock now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }

    size_t pendingTimers() const {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }

private:
    struct Entry {
        Clock due;
        Clock interval;
        std::function<void()> work;
    };
    class ManualTimer final : public Timer {
    public:
        ManualTimer(std::weak_ptr<ManualMainLoop> loop, int id) : loop_(std::move(loop)), id_(id) {}
        ~ManualTimer() override { cancel(); }
        void cancel() override {
            if (auto loop = loop_.lock()) {
                std::lock_guard lock(loop->mutex_);
                loop->timers_.erase(id_);
            }
        }

    private:
        std::weak_ptr<ManualMainLoop> loop_;
        int id_;
    };

    std::unique_ptr<Timer> add(Clock delay, std::function<void()> work, Clock interval) {
        std::lock_guard lock(mutex_);
        int id = nextId_++;
        timers_[id] = std::make_shared<Entry>(Entry{now_ + delay, interval, std::move(work)});
        return std::make_unique<ManualTimer>(weak_from_this(), id);
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Clock now_{0};
    int nextId_ = 1;
    std::map<int, std::shared_ptr<Entry>> timers_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace torvane::testing
