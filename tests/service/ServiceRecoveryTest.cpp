// Recovery after failed pages and token rotation.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Log.h"
#include "tests/service/ServiceHarness.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

// Keeps the calls whose text begins with "reload", in order and with repeats, so comparing the
// result with a one-element vector checks both the URL and that there was a single reload. A
// "preload ..." call does not match.
std::vector<std::string> reloads(const FakeWindow& window) {
    std::vector<std::string> out;
    for (const auto& call : window.calls) {
        if (call.starts_with("reload")) out.push_back(call);
    }
    return out;
}

TEST(ServiceRecovery, RotatedTokenReloadsTheSelfServicePageOnce) {
    enum class Trigger { PollTick, WindowShowing, NavigationError };
    struct Case {
        const char* name;
        Trigger trigger;
    };
    const Case cases[] = {
        {"poll tick", Trigger::PollTick},
        {"window showing", Trigger::WindowShowing},
        {"navigation error", Trigger::NavigationError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.startReady(2);
        log::ScopedCapture capture;
        h.service->handleTorvaneURL(*Url::parse("torvane://policies"));
        h.loop->drain();
        h.window().close();
        // The window's history is dropped here, after the setup and the close, so what the test
        // reads later comes from the triggers alone.
        h.window().calls.clear();
        // The line ending belongs to the file and not to the token: the expected URLs below have
        // none.
        h.writeToken("rotated-token\r\n");

        auto fire = [&](Trigger trigger) {
            switch (trigger) {
                case Trigger::PollTick: h.loop->advance(BadgePoller::pollInterval); break;
                case Trigger::WindowShowing:
                    h.service->run();
                    h.loop->drain();
                    h.window().close();
                    break;
                case Trigger::NavigationError:
                    h.window().onNavigationError();
                    h.loop->drain();
                    break;
            }
        };
        fire(c.trigger);
        // The timer left is the poll timer. A navigation error that had found the old token would
        // have added a re-check and made it two.
        EXPECT_EQ(h.loop->pendingTimers(), 1u) << "a changed token needs no re-check";
        // Later ticks and showings find the token unchanged.
        fire(Trigger::PollTick);
        fire(Trigger::WindowShowing);
        const std::string expected = "reload https://torvane.example.com/device/rotated-token/self-service";
        // Three triggers have fired by now, the case's own, a tick and a showing, and just the
        // first may reload.
        EXPECT_EQ(reloads(h.window()), std::vector<std::string>{expected});
        EXPECT_EQ(h.service->snapshot()._currentToken, "rotated-token");
        EXPECT_EQ(h.service->snapshot()._retryCount, 0);
        EXPECT_EQ(h.http->all.back().url, "https://torvane.example.com/api/v1/torvane/device/rotated-token/desktop");
        EXPECT_TRUE(capture.sink().messages().empty());
    }
}

TEST(ServiceRecovery, MissingOrInvalidTokenFileKeepsTheCurrentToken) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // absent: the file is removed
    };
    // A text that is no valid token and a lone newline must have the same effect as no file: the
    // old token stays.
    const Case cases[] = {
        {"removed", std::nullopt}, {"invalid", std::string("not a token")}, {"empty", std::string("\n")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.startReady(1);
        log::ScopedCapture capture;
        h.window().calls.clear();
        if (c.content) {
            h.writeToken(*c.content);
        } else {
            std::filesystem::remove(h.tokenFile);
        }
        // A poll tick and a navigation error both look at the token file, so both paths meet the
        // bad file, and a further tick shows that the error changed nothing for the poll.
        h.loop->advance(BadgePoller::pollInterval);
        h.window().onNavigationError();
        h.loop->advance(BadgePoller::pollInterval);
        EXPECT_TRUE(reloads(h.window()).empty());
        EXPECT_EQ(h.service->snapshot()._currentToken, ServiceHarness::token);
        EXPECT_TRUE(capture.sink().messages().empty());
        EXPECT_TRUE(h.alert->shown.empty());
    }
}

TEST(ServiceRecovery, FourErrorsWithAnUnchangedTokenScheduleExactlyThreeRechecks) {
    ServiceHarness h;
    h.startReady(1);
    auto tokenReads = [&] { return h.files->reads[h.tokenFile]; };
    const auto baseTimers = h.loop->pendingTimers();  // the poll timer

    const int readsBefore = tokenReads();
    std::vector<int> retryCounts;
    // The clock stands still in this loop, so the re-checks scheduled here fall due at the same
    // moment.
    for (int i = 0; i < 4; ++i) {
        h.window().onNavigationError();
        retryCounts.push_back(h.service->snapshot()._retryCount);
    }
    // The first three errors each schedule a re-check and raise the count; the fourth still reads
    // the file but schedules none and puts the count back to 0.
    EXPECT_EQ(retryCounts, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(h.loop->pendingTimers(), baseTimers + 3);
    EXPECT_EQ(tokenReads(), readsBefore + 4);

    // One millisecond short of the delay nothing has run; the last one brings the three re-checks,
    // 4 + 3 = 7 reads. A poll tick reads the file too, so the exact number holds just as long as
    // none falls within this delay.
    h.loop->advance(TorvaneService::recheckDelay - 1ms);
    EXPECT_EQ(tokenReads(), readsBefore + 4);
    h.loop->advance(1ms);
    EXPECT_EQ(tokenReads(), readsBefore + 7) << "three re-checks read the token file";
    EXPECT_EQ(h.loop->pendingTimers(), baseTimers);

    // A fifth error starts a new run.
    h.window().onNavigationError();
    EXPECT_EQ(h.service->snapshot()._retryCount, 1);
    EXPECT_EQ(h.loop->pendingTimers(), baseTimers + 1);
}

TEST(ServiceRecovery, RecheckFindsATokenWrittenAfterTheError) {
    ServiceHarness h;
    h.startReady(1);
    h.window().calls.clear();
    h.window().onNavigationError();
    // Written after the error, whose own read therefore found the old token; the reload can come
    // from the re-check alone.
    h.writeToken("late-token");
    h.loop->advance(TorvaneService::recheckDelay);
    EXPECT_EQ(reloads(h.window()),
              std::vector<std::string>{"reload https://torvane.example.com/device/late-token/self-service"});
}

TEST(ServiceRecovery, ErrorWithAChangedTokenReloadsAtOnceAndResetsTheCount) {
    ServiceHarness h;
    h.startReady(1);
    h.window().onNavigationError();
    h.window().onNavigationError();
    EXPECT_EQ(h.service->snapshot()._retryCount, 2);
    // This includes the two re-checks still waiting from the errors above; the third error must
    // neither add one nor remove them.
    const auto timers = h.loop->pendingTimers();
    h.window().calls.clear();

    h.writeToken("fresh-token");
    h.window().onNavigationError();
    EXPECT_EQ(h.service->snapshot()._retryCount, 0);
    EXPECT_EQ(h.loop->pendingTimers(), timers) << "no delayed re-check";
    // The clock is not moved, so the reload cannot come from one of the waiting re-checks.
    h.loop->drain();
    EXPECT_EQ(reloads(h.window()),
              std::vector<std::string>{"reload https://torvane.example.com/device/fresh-token/self-service"});
}

// The window's "Try Again" and any caller that knows the server is back reach
// the window through one call, safe at any time: before setup, with the page
// of the server showing, and while our page shows.
TEST(ServiceRecovery, TryAgainReachesTheWindowThroughOneCallAtAnyTime) {
    // Configured, created and run in separate steps, because the first retry has to come between
    // create() and run().
    ServiceHarness h;
    h.configure();
    h.create();
    h.service->retryUnreachablePage();  // no window yet: nothing happens
    h.service->run();
    h.loop->drain();
    h.http->answer(FakeHttp::summary(1));
    h.loop->drain();
    auto retries = [&] { return std::count(h.window().calls.begin(), h.window().calls.end(), "retryUnreachablePage"); };
    h.window().calls.clear();

    h.service->retryUnreachablePage();
    EXPECT_EQ(retries(), 1) << "asked of the window, which knows whether its page shows";
    h.window().unreachable = true;
    ASSERT_TRUE(h.window().onRetryRequested) << "the page's button is wired by setup";
    h.window().onRetryRequested();
    EXPECT_EQ(retries(), 2);
    EXPECT_TRUE(reloads(h.window()).empty()) << "no reload of the service's own";
    EXPECT_EQ(h.loop->pendingTimers(), 1u) << "no re-check started by a retry";
}

}  // namespace
}  // namespace torvane::testing
