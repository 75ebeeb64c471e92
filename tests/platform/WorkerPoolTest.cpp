// The global queues of the program: work runs off the calling thread, due
// work in due order, and cancelled or dropped work never.
#include <gtest/gtest.h>

#include <future>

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

TEST(WorkerPool, CancelledAndDroppedWorkNeverRuns) {
    std::atomic<int> ran{0};
    std::promise<void> marker;
    {
        WorkerPool pool(2);
        auto cancelled = pool.asyncAfter(1h, [&] { ++ran; });
        cancelled->cancel();
        { auto dropped = pool.asyncAfter(1h, [&] { ++ran; }); }
        auto pending = pool.asyncAfter(1h, [&] { ++ran; });  // still queued when the pool goes
        pool.async([&] { marker.set_value(); });
        ASSERT_EQ(marker.get_future().wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace torvane::testing
