#pragma once
// A main loop with a clock that moves only when the test says so.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "platform/MainLoop.h"

namespace torvane::testing {

class ManualMainLoop final : public MainLoop {
public:
    using Clock = std::chrono::milliseconds;

    void post(std::function<void()> work) override { posted_.push_back(std::move(work)); }

    std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
        return add(delay, std::move(work), Clock::zero());
    }
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> work) override {
        return add(interval, std::move(work), interval);
    }

    Clock now() const { return now_; }

    // Runs posted work until none is left.
    void drain() {
        while (!posted_.empty()) {
            auto work = std::move(posted_.front());
            posted_.pop_front();
            work();
        }
    }

    // Moves the clock forward, firing every timer that falls due on the way, in order.
    void advance(std::chrono::milliseconds by) {
        Clock target = now_ + by;
        drain();
        while (true) {
            auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                return a.second->due < b.second->due;
            });
            if (next == timers_.end() || next->second->due > target) break;
            auto entry = next->second;
            now_ = entry->due;
            if (entry->interval > Clock::zero()) {
                entry->due += entry->interval;
            } else {
                timers_.erase(next);
            }
            entry->work();
            drain();
        }
        now_ = target;
    }

    size_t pendingTimers() const { return timers_.size(); }

private:
    struct Entry {
        Clock due;
        Clock interval;
        std::function<void()> work;
    };
    class ManualTimer final : public Timer {
    public:
        ManualTimer(ManualMainLoop* loop, int id) : loop_(loop), id_(id) {}
        ~ManualTimer() override { cancel(); }
        void cancel() override { loop_->timers_.erase(id_); }

    private:
        ManualMainLoop* loop_;
        int id_;
    };

    std::unique_ptr<Timer> add(Clock delay, std::function<void()> work, Clock interval) {
        int id = nextId_++;
        timers_[id] = std::make_shared<Entry>(Entry{now_ + delay, interval, std::move(work)});
        return std::make_unique<ManualTimer>(this, id);
    }

    Clock now_{0};
    int nextId_ = 1;
    std::map<int, std::shared_ptr<Entry>> timers_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace torvane::testing
