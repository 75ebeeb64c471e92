// The shipped main loop on GLib's default context, driven by hand.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/gtk/GLibMainLoop.h"
#include "tests/support/Eventually.h"

namespace torvane::gtk {
namespace {

using namespace std::chrono_literals;

// Runs the default context until the condition holds or the bound passes.
template <typename Condition>
bool iterateUntil(Condition&& condition, std::chrono::milliseconds bound = 10s) {
    return testing::pollUntil(condition, bound, [] { g_main_context_iteration(nullptr, FALSE); });
}

TEST(GLibMainLoop, PostedWorkRunsInOrderOnTheLoop) {
    GLibMainLoop loop;
    std::vector<int> ran;
    std::thread other([&] { loop.post([&] { ran.push_back(1); }); });
    other.join();
    loop.post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty()) << "nothing runs before the loop does";
    EXPECT_TRUE(iterateUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(GLibMainLoop, ARepeatingTimerFiresUntilCancelledAndAOneShotOnce) {
    GLibMainLoop loop;
    int repeats = 0, once = 0;
    auto repeating = loop.repeat(5ms, [&] { ++repeats; });
    auto single = loop.schedule(1ms, [&] { ++once; });
    EXPECT_TRUE(iterateUntil([&] { return repeats >= 3; }));
    EXPECT_EQ(once, 1);
    repeating->cancel();
    int seen = repeats;
    // Later iterations may run other sources, never the cancelled timer.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(repeats, seen);
    single.reset();  // dropping a fired one-shot is harmless
}

// A one-shot delay is a floor (the wait a server asked for): it never fires
// before its time, wherever in the second it was set. Eight 1-s timers set an
// eighth of a second apart cover the second; GLib's grouped whole-second
// sources alone fired some of them up to a quarter of a second early.
TEST(GLibMainLoop, AOneShotDelayNeverEndsEarly) {
    GLibMainLoop loop;
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<Clock::duration> waited;
    for (int i = 0; i < 8; ++i) {
        auto set = Clock::now();
        timers.push_back(loop.schedule(1s, [&waited, set] { waited.push_back(Clock::now() - set); }));
        auto next = set + 125ms;
        iterateUntil([&] { return Clock::now() >= next; });
    }
    ASSERT_TRUE(iterateUntil([&] { return waited.size() == 8; }));
    for (auto w : waited) EXPECT_GE(w, 1s) << std::chrono::duration<double>(w).count() << " s";
}

// A worker waiting for work posted to a loop that stopped another way must be
// released: it would otherwise hang the program's exit, where the pool joins it.
TEST(GLibMainLoop, StoppingReleasesThreadsWaitingForPostedWork) {
    GLibMainLoop loop;
    auto postAndWait = [&loop] {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        // The promise is kept only by the posted work: if the work is dropped
        // unrun, the promise breaks and the waiter wakes with an error.
        auto guard = std::shared_ptr<void>(nullptr, [done](void*) {
            try {
                done->set_value();
            } catch (const std::future_error&) {}
        });
        bool ran = false;
        loop.post([guard, &ran] { ran = true; });
        guard.reset();
        future.wait();
        return ran;
    };
    std::atomic<bool> released{false};
    std::thread worker([&] {
        postAndWait();
        released = true;
    });
    // Wait until the work is queued, then stop without running the loop.
    ASSERT_TRUE(testing::eventually([&] { return g_main_context_pending(nullptr); }, 10s));
    loop.stop();
    EXPECT_TRUE(testing::eventually([&] { return released.load(); }, 10s)) << "the waiting thread stayed blocked";
    if (!released) g_main_context_iteration(nullptr, FALSE);  // let the test end either way
    worker.join();

    // Work posted after the stop is dropped at once, unrun.
    EXPECT_FALSE(postAndWait());
}

}  // namespace
}  // namespace torvane::gtk
