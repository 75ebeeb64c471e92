// Setup, presentation, activation and the stale-policy reload.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/service/ServiceHarness.h"
#include "tests/support/Eventually.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

// The first run marks setup as under way before any posted work executes, so the second and third
// find the mark and start nothing. Without that, three runs would give three windows, three reads
// of the preferences and three polls.
TEST(ServiceLifecycle, ConcurrentRunsStartOneSetup) {
    ServiceHarness h;
    h.configure();
    h.create();
    h.service->run();
    h.service->run();
    h.service->run();
    // Read before the loop is drained: the flag has to be set inside run itself, since a flag set
    // by posted work would still be false here.
    EXPECT_TRUE(h.service->snapshot()._isSettingUp);
    h.loop->drain();

    EXPECT_EQ(h.windows.size(), 1u);
    EXPECT_EQ(h.files->reads[h.preferencesPath], 1) << "the configuration is read once";
    EXPECT_EQ(h.http->count(HttpRequest::Method::Get, "/desktop"), 1u);
    EXPECT_FALSE(h.service->snapshot()._isSettingUp);

    // Once ready, run only shows the window.
    h.window().close();
    // Drops what setup recorded (preload and show), so the comparison below sees just what the
    // next run does.
    h.window().calls.clear();
    h.service->run();
    h.loop->drain();
    EXPECT_EQ(h.windows.size(), 1u);
    EXPECT_EQ(h.window().calls, std::vector<std::string>{"show Torvane Desktop"});
}

// The application's state when setup finishes decides whether the window appears. A plain launch
// in the background keeps it hidden and remembers that, while a deep link shows it even though the
// application is inactive.
TEST(ServiceLifecycle, PresentationAtTheEndOfSetup) {
    struct Case {
        const char* name;
        bool activeAtEnd;
        bool viaDeepLink;
        bool shownAtEnd;
    };
    const Case cases[] = {
        {"active application", true, false, true},
        {"background launch", false, false, false},
        {"background launch by a deep link", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.configure();
        h.create();
        // Has to be set before the loop is drained, because setup runs to its end inside drain.
        h.application->active = c.activeAtEnd;
        if (c.viaDeepLink) {
            h.service->handleTorvaneURL(*Url::parse("torvane://self-service"));
        } else {
            h.service->run();
        }
        h.loop->drain();
        ASSERT_EQ(h.windows.size(), 1u);
        // The page is preloaded ahead of any show, so a hidden window has its content ready too.
        EXPECT_EQ(h.window().calls.front(), "preload " + h.pageURL("self-service"));
        EXPECT_EQ(h.window().visible, c.shownAtEnd);
        // Deferred is the exact opposite of shown: the plain background launch ends hidden with
        // the flag set, the other two end visible with it clear.
        EXPECT_EQ(h.service->isDeferredPresentation(), !c.shownAtEnd);
    }
}

// A background launch leaves the deferred flag set. An activation uses it up only if the
// application really is active at that moment, and from then on activations leave the window
// alone.
TEST(ServiceLifecycle, FirstActivationShowsADeferredWindowOnce) {
    ServiceHarness h;
    h.configure();
    h.create();
    h.application->active = false;
    h.service->run();
    h.loop->drain();
    ASSERT_FALSE(h.window().visible);

    h.service->onApplicationDidBecomeActive();  // not active yet: the flag stays
    h.loop->drain();
    EXPECT_FALSE(h.window().visible);
    EXPECT_TRUE(h.service->isDeferredPresentation());

    h.application->active = true;
    h.service->onApplicationDidBecomeActive();
    h.loop->drain();
    EXPECT_TRUE(h.window().visible);
    EXPECT_FALSE(h.service->isDeferredPresentation());

    // The flag was cleared by the show above, so this activation has nothing left to present even
    // though the window is hidden again.
    h.window().close();
    h.service->onApplicationDidBecomeActive();
    h.loop->drain();
    EXPECT_FALSE(h.window().visible) << "a window the user closed is not reopened by activation";
}

// Two counts are compared on show: the one the page was loaded with and the latest one polled.
// With 2 then 3 they differ, so the show reloads; with 2 and 2, or with neither known, it does
// not.
TEST(ServiceLifecycle, ShowingReloadsOnlyWhenTheCountMovedSinceThePageLoaded) {
    struct Case {
        const char* name;
        // Answers the first poll, which also becomes the page's count. When absent, that poll
        // stays unanswered and both counts remain unknown.
        std::optional<int> firstCount;
        std::optional<int> laterCount;
        int expectedReloads;
    };
    const Case cases[] = {
        {"count changed from 2 to 3 while hidden", 2, 3, 1},
        {"same count", 2, 2, 0},
        {"no poll answered yet", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.startReady(c.firstCount);
        h.window().close();
        if (c.laterCount) {
            // Brings on the timer's next poll while the window is closed. Its answer moves the
            // latest count but leaves the page's count as it was.
            h.loop->advance(BadgePoller::pollInterval);
            h.http->answer(FakeHttp::summary(*c.laterCount));
        }
        h.window().calls.clear();
        // Shown twice because a reload must also bring the page's count up to date. If it stayed
        // at 2 while the latest is 3, the second show would reload again and the total would be 2.
        for (int shows = 0; shows < 2; ++shows) {
            h.service->run();
            h.loop->drain();
            h.window().close();
        }
        auto reloads = std::count(h.window().calls.begin(), h.window().calls.end(), "reloadCurrent");
        EXPECT_EQ(reloads, c.expectedReloads);
    }
}

TEST(ServiceLifecycle, ASecondSetupReplacesTheWindowAndKeepsOneActivity) {
    ServiceHarness h;
    h.startReady(1);
    EXPECT_EQ(h.application->activitiesBegun, 1);
    EXPECT_EQ(h.loop->pendingTimers(), 1u);

    // With the web view unavailable, run cannot just show the window and goes through the whole
    // setup again.
    h.window().available = false;  // the web view went away
    h.window().visible = false;
    h.service->run();
    h.loop->drain();

    EXPECT_EQ(h.windows.size(), 2u);
    EXPECT_EQ(h.application->activitiesBegun, 1);
    EXPECT_EQ(h.loop->pendingTimers(), 1u) << "the poll timer is restarted, not doubled";
    // One poll from the first setup and one from the second, which reads the preferences again as
    // well.
    EXPECT_EQ(h.http->count(HttpRequest::Method::Get, "/desktop"), 2u);
    EXPECT_EQ(h.files->reads[h.preferencesPath], 2);

    // The old window's callbacks are no longer the service's concern, the new one's are.
    h.loop->advance(BadgePoller::pollInterval);
    // One interval adds one poll, 2 to 3. A timer left over from the first setup would have made
    // it 4.
    EXPECT_EQ(h.http->count(HttpRequest::Method::Get, "/desktop"), 3u);
}

// A window's teardown may call back into the service (from any thread): the
// replaced window goes on the main thread, after the service let go of its lock.
TEST(ServiceLifecycle, AReplacedWindowIsTornDownOnTheMainThreadOutsideTheLock) {
    ServiceHarness h;
    h.startReady(1);
    // Takes the harness's reference out of its list, so that dropping it further down leaves the
    // service as the sole owner and the replacement itself triggers the destructor.
    auto first = std::move(h.windows.back());
    h.windows.clear();
    first->available = false;
    // A default id matches no running thread, so the comparison at the end also fails if the
    // window was never destroyed.
    std::thread::id tornDownOn;
    std::atomic<bool> serviceAnswered{false};
    std::thread caller;
    first->onDestroy = [&] {
        tornDownOn = std::this_thread::get_id();
        // The call comes from a second thread while the teardown is still running, so it can
        // finish only if the thread destroying the window does not hold the service's lock.
        caller = std::thread([&] {
            h.service->reloadCurrentPage();
            serviceAnswered = true;
        });
        // Bounded: with the lock still held the call would wait until the teardown ends.
        EXPECT_TRUE(eventually([&] { return serviceAnswered.load(); }, 5s)) << "the service's lock was held";
    };
    first.reset();  // the service holds the last reference now
    h.service->run();
    h.loop->drain();
    // The list was emptied above, so one entry means one new window.
    ASSERT_EQ(h.windows.size(), 1u) << "a second window was made";
    // The manual loop runs its work on the thread that calls drain, which makes the test's own
    // thread the main thread here.
    EXPECT_EQ(tornDownOn, std::this_thread::get_id());
    // Joinable only if the teardown ran. The join has to come before the end of the scope, as
    // destroying a joinable std::thread terminates the program.
    if (caller.joinable()) caller.join();
    EXPECT_TRUE(serviceAnswered);
}

TEST(ServiceLifecycle, DestructionEndsTimerActivityAndCallbacks) {
    ServiceHarness h;
    h.startReady(1);
    // Keeps the window alive past the service, so its callbacks can still be fired after the
    // reset.
    auto window = h.windows.back();
    h.service.reset();
    EXPECT_EQ(h.application->activitiesLive, 0);
    EXPECT_EQ(h.loop->pendingTimers(), 0u);
    window->onNavigationError();  // holds the service weakly: nothing happens
    window->onWindowShow();
    h.loop->advance(BadgePoller::pollInterval * 3);
    // The single request is the first poll from startReady; three further intervals add none.
    EXPECT_EQ(h.http->all.size(), 1u);
}

TEST(ServiceLifecycle, ReloadCurrentPageReachesTheWindow) {
    ServiceHarness h;
    h.configure();
    h.create();
    h.service->reloadCurrentPage();  // no window yet: nothing to do
    h.loop->drain();
    h.service->run();
    h.loop->drain();
    h.window().calls.clear();
    h.service->reloadCurrentPage();
    EXPECT_TRUE(h.window().calls.empty()) << "the reload is posted, not run inline";
    h.loop->drain();
    EXPECT_EQ(h.window().calls, std::vector<std::string>{"reloadCurrent"});
}

}  // namespace
}  // namespace torvane::testing
