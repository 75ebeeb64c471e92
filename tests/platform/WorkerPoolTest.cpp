// The global queues of the program: work runs off the calling thread, due
// work in due order, and cancelled or dropped work never.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WorkerPool.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsWorkOnItsOwnThreadInOrder) {
    std::vector<int> order;
    std::promise<void> gate;
    std::promise<void> done;
    std::thread::id worker;
    {
        WorkerPool pool(1);
        auto released = gate.get_future().share();
        pool.async([&, released] {
            worker = std::this_thread::get_id();
            released.wait();  // holds the only thread while the rest is queued
        });
        for (int i = 1; i <= 3; ++i) pool.async([&order, i] { order.push_back(i); });
        pool.async([&] { done.set_value(); });
        gate.set_value();
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(WorkerPool, DelayedWorkRunsInDueOrderUnlessCancelledOrDropped) {
    std::mutex mutex;
    std::vector<std::string> ran;
    auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
        };
    };
    std::promise<void> marker;
    {
        // One thread runs due work in due order: once the marker (due last)
        // has run, everything due before it has run too, unless it was stopped.
        WorkerPool pool(1);
        auto cancelled = pool.asyncAfter(20ms, record("cancelled"));
        auto kept = pool.asyncAfter(30ms, record("kept"));
        { auto dropped = pool.asyncAfter(20ms, record("dropped")); }
        auto first = pool.asyncAfter(10ms, record("first"));
        cancelled->cancel();
        auto last = pool.asyncAfter(60ms, [&] { marker.set_value(); });
        ASSERT_EQ(marker.get_future().wait_for(10s), std::future_status::ready);
        auto pending = pool.asyncAfter(1h, record("pending"));  // still queued when the pool goes
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "kept"}));
}

}  // namespace
}  // namespace torvane::testing
