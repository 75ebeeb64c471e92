// When the badge poller asks: the spread first poll, Retry-After, back-off with
// jitter, conditional requests and the catch-up after network or wake-up.
#include <gtest/gtest.h>

#include "platform/Log.h"
#include "service/RetryAfter.h"
#include "tests/service/ServiceHarness.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Method = HttpRequest::Method;

// 2026-03-02 10:00:00 UTC, a Monday.
constexpr std::chrono::sys_seconds referenceNow{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 10h};

// A wait is either a whole number of seconds or the distance from now to a date, held between 0
// and 3600 s. Anything that is not entirely one of these forms gives no value.
TEST(RetryAfterParsing, ReadsSecondsAndHTTPDatesAndIgnoresTheRest) {
    struct Case {
        const char* value;
        // Absent and 0 s differ: absent means the text could not be read, 0 s means it was read
        // and asks for no wait.
        std::optional<std::chrono::seconds> wait;
    };
    // The three date layouts HTTP allows are accepted. A number over the limit is capped, not
    // refused, even when it has too many digits for an integer type, whereas a sign, a fraction or
    // trailing text makes the value unreadable.
    const Case cases[] = {
        {"120", 120s},
        {"0", 0s},
        {" 30\t", 30s},
        {"3600", 3600s},
        {"3601", 3600s},
        {"86400", 3600s},
        {"99999999999999999999999999", 3600s},
        {"Mon, 02 Mar 2026 10:01:30 GMT", 90s},
        {"Monday, 02-Mar-26 10:02:00 GMT", 120s},
        {"Mon Mar  2 10:00:45 2026", 45s},
        {"Mon, 02 Mar 2026 09:59:00 GMT", 0s},  // already past
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
        {"Mon, 02 Mar 2026 13:00:00 GMT", 3600s},  // three hours: capped
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"12abc", std::nullopt},
        {"0x10", std::nullopt},
        {"Tue, 02 Mar 2026 10:01:30 GMT", std::nullopt},  // the weekday does not match the date
        {"Mon, 30 Feb 2026 10:01:30 GMT", std::nullopt},
        {"Mon, 02 Mar 2026 24:00:00 GMT", std::nullopt},
        {"Mon, 02 Mar 2026 10:01:30 UTC", std::nullopt},
        {"Mon, 2 Mar 2026 10:01:30 GMT", std::nullopt},
        {"Mon, 02 Mar 2026 10:01:30 GMT trailing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The fixed now makes dates exact: 10:01:30 against 10:00:00 gives 90 s, and 13:00:00
        // would be 10800 s but is cut to 3600 s.
        EXPECT_EQ(RetryAfter::parse(c.value, referenceNow), c.wait);
    }
}

// Builds an answer whose retryAfter and etag fields agree with its header list, so a test states
// each header once. Names are matched by exact case.
HttpResult answerWith(long status, std::vector<std::pair<std::string, std::string>> headers, std::string body = "{}") {
    HttpResponse response{status, std::move(body)};
    for (const auto& [name, value] : headers) {
        if (name == "Retry-After") response.retryAfter = value;
        if (name == "ETag") response.etag = value;
    }
    // Moved only after the loop, which still reads names and values from the list.
    response.headers = std::move(headers);
    return response;
}

// Advances the clock a millisecond at a time up to `limit`, answering each poll
// with `answer`, and returns when polls went out (relative to the start).
std::vector<milliseconds> pollTimes(ServiceHarness& h, milliseconds limit, milliseconds step,
                                    const HttpResult& answer) {
    // The clock moves by step, so a recorded time is the end of the step in which the poll went
    // out: with 1 s steps, a poll due at 14.2 s would be recorded as 15 s.
    std::vector<milliseconds> seen;
    auto start = h.loop->now();
    // Tested before each advance, so a poll due exactly at the limit is still seen when the limit
    // is a multiple of step.
    while (h.loop->now() - start < limit) {
        h.loop->advance(step);
        while (!h.http->sent.empty()) {
            seen.push_back(h.loop->now() - start);
            h.http->answer(answer);
            // Runs what the answer posted before the clock moves again, so a timer set by it
            // counts from this instant and not from a later step.
            h.loop->drain();
        }
    }
    return seen;
}

// The first poll is spread over five seconds by the random draw: 0.5 of 5000 ms is 2500 ms, and
// 0.9999 gives 4999.5 ms, cut to 4999 ms. A draw of 0 polls as part of setup.
TEST(ServicePollSchedule, FirstPollAfterStartComesWithinTheTimersTolerance) {
    struct Case {
        double random;
        milliseconds at;
    };
    const Case cases[] = {{0.0, 0ms}, {0.5, 2500ms}, {0.9999, 4999ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.random);
        ServiceHarness h;
        // Has to be in place before startReady, because the draw for the first poll is taken when
        // polling starts.
        h.random->value = c.random;
        h.startReady();
        // A zero delay has already sent its poll, so only the later cases can check the silence up
        // to the last millisecond.
        if (c.at > 0ms) {
            EXPECT_TRUE(h.http->sent.empty());
            h.loop->advance(c.at - 1ms);
            EXPECT_TRUE(h.http->sent.empty());
            h.loop->advance(1ms);
        }
        ASSERT_EQ(h.http->sent.size(), 1u);
        h.http->answer(FakeHttp::summary(2));
        h.loop->drain();
        // Then the minute, counted from that first poll.
        EXPECT_EQ(pollTimes(h, 181s, 1ms * 500, FakeHttp::summary(2)), (std::vector<milliseconds>{60s, 120s, 180s}));
    }
}

// After a 503 or 429 the next poll waits for the longer of the server's Retry-After and the
// poller's own back-off. Other failures ignore the header.
TEST(ServicePollSchedule, BusyServerIsNotAskedBeforeItsRetryAfter) {
    // Date and Retry-After dates are read against the server's own clock.
    const std::pair<std::string, std::string> date{"Date", "Mon, 02 Mar 2026 10:00:00 GMT"};
    struct Case {
        const char* name;
        long status;
        std::optional<std::string> retryAfter;
        milliseconds next;  // jitter drawn as `random`: 0 makes a plain failure wait the 5 s floor
        double random = 0.0;
    };
    // With a draw of 0 the back-off is the 5 s floor, so a longer wait comes from the header:
    // 10:03:20 minus the Date of 10:00:00 is 200 s. A past or unreadable value leaves the 5 s. In
    // the last case 0.9 of the first two-minute window is 108 s, which outlasts the 30 s asked
    // for.
    const Case cases[] = {
        {"503 seconds", 503, "120", 120s},
        {"429 seconds", 429, "30", 30s},
        {"503 HTTP-date", 503, "Mon, 02 Mar 2026 10:03:20 GMT", 200s},
        {"503 past date", 503, "Mon, 02 Mar 2026 09:00:00 GMT", 5s},
        {"503 garbage", 503, "in a while", 5s},
        {"503 over the cap", 503, "86400", 3600s},
        {"503 without", 503, std::nullopt, 5s},
        {"500 is not asked to wait", 500, "120", 5s},
        {"back-off longer than asked", 503, "30", 108s, 0.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.startReady(1);
        // Set after startReady, so it leaves the first poll alone and governs the back-off drawn
        // when the failure is answered.
        h.random->value = c.random;
        h.loop->advance(BadgePoller::pollInterval);
        ASSERT_EQ(h.http->sent.size(), 1u);
        std::vector<std::pair<std::string, std::string>> headers{date};
        if (c.retryAfter) headers.emplace_back("Retry-After", *c.retryAfter);
        // Starts after setup, so the one expected line can only come from the failed poll.
        log::ScopedCapture capture;
        h.http->answer(answerWith(c.status, headers));
        h.loop->drain();
        EXPECT_EQ(capture.sink().messages(),
                  std::vector<std::string>{"Torvane Desktop: Badge poll returned HTTP " + std::to_string(c.status)});
        // The longer waits all follow a server's request. In the 108 s case a catch-up drawn at
        // 0.9 would come after 54 s, later than the 30 s asked for, and the full 108 s still
        // stands.
        if (c.next > 5s) {
            // Coming back online or waking does not cut a server's request short.
            h.connectivity->networkUp();
            h.connectivity->resumed();
        }
        // Silence one millisecond before and a single poll on the millisecond pin the wait
        // exactly, from both sides.
        h.loop->advance(c.next - 1ms);
        EXPECT_TRUE(h.http->sent.empty());
        h.loop->advance(1ms);
        EXPECT_EQ(h.http->sent.size(), 1u);
    }
}

// The wait asked for by a 503 also binds the polls that follow a successful refetch. The refetch
// itself is a user's action and goes out at once.
TEST(ServicePollSchedule, RefetchFollowUpsWaitForTheServersRetryAfterToo) {
    ServiceHarness h;
    h.startReady(1);
    h.loop->advance(BadgePoller::pollInterval);
    h.http->answer(answerWith(503, {{"Retry-After", "100"}}));
    h.loop->drain();
    h.service->handleTorvaneURL(*Url::parse("torvane://refetch"));
    h.loop->drain();
    // The one request in flight is the POST; the wait holds back polls only.
    ASSERT_EQ(h.http->sent.size(), 1u);
    EXPECT_EQ(h.http->answer(FakeHttp::status(200)).method, Method::Post);
    h.loop->drain();
    // The follow-ups (15 s and 30 s) fall inside the 100 s the server asked for.
    EXPECT_EQ(pollTimes(h, 160s, 1s, FakeHttp::summary(1)), (std::vector<milliseconds>{100s, 160s}));
}

// Each failure in a row widens the window the wait is drawn from, and one success resets it. The
// wait is the draw times the window, but at least 5 s.
TEST(ServicePollSchedule, FailuresBackOffWithinAGrowingWindowAndSuccessRestoresTheMinute) {
    // A transport error and four statuses count alike toward the same run. The 429 and 503 carry
    // no Retry-After here, so they fall back to the plain back-off.
    const HttpResult failures[] = {HttpTransportError{"Could not connect to server"}, FakeHttp::status(500),
                                   FakeHttp::status(429), FakeHttp::status(502), FakeHttp::status(503)};
    struct Case {
        double random;
        std::vector<milliseconds> waits;  // after the 1st..5th failure in a row
    };
    // At 0.5 the windows of 2, 4 and 5 minutes give 60, 120 and 150 s. At 0.9999 the first is
    // 120000 ms times 0.9999, which is 119988 ms, and the window stops growing from the third
    // failure on.
    const Case cases[] = {
        {0.0, {5s, 5s, 5s, 5s, 5s}},  // never sooner than the floor
        {0.5, {60s, 120s, 150s, 150s, 150s}},
        {0.9999, {119988ms, 239976ms, 299970ms, 299970ms, 299970ms}},  // the windows: 2, 4, then 5 minutes at most
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.random);
        ServiceHarness h;
        h.startReady(1);
        h.random->value = c.random;
        h.loop->advance(BadgePoller::pollInterval);
        // The last step of a round sends the poll that the next round's first failure answers, so
        // both rounds begin with one request in flight.
        for (std::size_t round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);  // the second round starts over after the success
            for (std::size_t i = 0; i < std::size(failures); ++i) {
                ASSERT_EQ(h.http->sent.size(), 1u);
                h.http->answer(failures[i]);
                h.loop->drain();
                h.loop->advance(c.waits[i] - 1ms);
                EXPECT_TRUE(h.http->sent.empty()) << i;
                h.loop->advance(1ms);
            }
            ASSERT_EQ(h.http->sent.size(), 1u);
            h.http->answer(FakeHttp::summary(1));
            h.loop->drain();
            // After the success the interval is the plain minute whatever the draw: at 0.0 a
            // remaining back-off would have polled after 5 s.
            h.loop->advance(BadgePoller::pollInterval - 1ms);
            EXPECT_TRUE(h.http->sent.empty());
            h.loop->advance(1ms);
        }
    }
}

// A 401, 403 or 404 does not count as a failure for the back-off.
TEST(ServicePollSchedule, RefusedTokenKeepsTheMinute) {
    for (long status : {401L, 403L, 404L}) {
        SCOPED_TRACE(status);
        ServiceHarness h;
        h.startReady(1);
        // Makes a wrong back-off visible: after the poll at 60 s the next would come at 65 s,
        // where the regular schedule has 120 s.
        h.random->value = 0.0;
        auto times = pollTimes(h, 181s, 1s, FakeHttp::status(status));
        EXPECT_EQ(times, (std::vector<milliseconds>{60s, 120s, 180s}));
    }
}

// The ETag of a summary is kept and sent back as If-None-Match. A 304 then means the stored count
// still holds, so the badge is not touched and nothing is logged.
TEST(ServicePollSchedule, UnchangedSummaryIsAskedConditionallyAndKeepsTheBadge) {
    ServiceHarness h;
    h.startReady();
    auto ifNoneMatch = [](const HttpRequest& r) -> std::optional<std::string> {
        for (const auto& [name, value] : r.headers) {
            if (name == "If-None-Match") return value;
        }
        return std::nullopt;
    };
    // The first poll has no stored validator, so it goes out without the header. The answer's tag
    // includes its quotes, which have to come back unchanged.
    EXPECT_EQ(ifNoneMatch(h.http->answer(answerWith(200, {{"ETag", "\"v1\""}}, R"({"failing_policies_count":4})"))),
              std::nullopt);
    h.loop->drain();
    log::ScopedCapture capture;
    // Two rounds show that a 304, which carries no ETag itself here, does not erase the stored
    // one.
    for (int i = 0; i < 2; ++i) {
        h.loop->advance(BadgePoller::pollInterval);
        ASSERT_EQ(h.http->sent.size(), 1u);
        // The empty body must not reach the decoder, which reports an empty text as a failure and
        // would leave a line in the log.
        EXPECT_EQ(ifNoneMatch(h.http->answer(HttpResponse{304, std::string()})), "\"v1\"");
        h.loop->drain();
    }
    EXPECT_EQ(h.badge->counts, (std::vector<std::optional<std::int64_t>>{4}));
    EXPECT_TRUE(capture.sink().messages().empty());
    EXPECT_EQ(h.service->snapshot()._lastBadgeCount, 4);

    // A summary without a validator ends the conditional requests.
    h.loop->advance(BadgePoller::pollInterval);
    // This request still carries the old tag, as it went out before the answer without one
    // arrived; the next request is the first to lack it.
    EXPECT_EQ(ifNoneMatch(h.http->answer(FakeHttp::summary(5))), "\"v1\"");
    h.loop->drain();
    h.loop->advance(BadgePoller::pollInterval);
    EXPECT_EQ(ifNoneMatch(h.http->answer(FakeHttp::summary(5))), std::nullopt);
    h.loop->drain();
    // The two 304 answers added no entry, while each full summary sets the badge even when the
    // count stays at 5.
    EXPECT_EQ(h.badge->counts, (std::vector<std::optional<std::int64_t>>{4, 5, 5}));
}

// The event replaces the pending poll by one at a random point within the next minute: 0.25 of 60
// s is 15 s, 0.9 is 54 s. The spread keeps many devices from asking together when a network
// returns.
TEST(ServicePollSchedule, NetworkUpOrWakeUpPollsWithinOneInterval) {
    struct Case {
        const char* name;
        // A pointer to the fake's member function, so one test body can raise either event.
        void (FakeConnectivity::*event)();
        double random;
        milliseconds after;
    };
    const Case cases[] = {
        {"network up", &FakeConnectivity::networkUp, 0.25, 15s},
        {"woke up", &FakeConnectivity::resumed, 0.25, 15s},
        {"woke up, drawn late", &FakeConnectivity::resumed, 0.9, 54s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.startReady(1);
        // Puts the event in mid-interval. Drawn at 0.9, the catch-up falls 64 s after the first
        // poll, so the old tick due at 60 s has to be cancelled for the silence check to hold.
        h.loop->advance(10s);
        h.random->value = c.random;
        ((*h.connectivity).*c.event)();
        // A second event while the catch-up waits does not move it.
        h.random->value = 0.99;
        h.connectivity->networkUp();
        h.connectivity->resumed();
        h.loop->advance(c.after - 1ms);
        EXPECT_TRUE(h.http->sent.empty());
        h.loop->advance(1ms);
        ASSERT_EQ(h.http->sent.size(), 1u);
        h.http->answer(FakeHttp::summary(1));
        h.loop->drain();
        // The regular minute is counted from the catch-up poll, not from the schedule it replaced.
        EXPECT_EQ(pollTimes(h, 121s, 1s, FakeHttp::summary(1)), (std::vector<milliseconds>{60s, 120s}));
    }
}

// Connectivity events may arrive before there is a server address or a token, and after the
// service is gone. Neither may start a timer.
TEST(ServicePollSchedule, NoPollsFollowTheServiceOrConnectivityBeforeSetup) {
    ServiceHarness h;
    h.configure();
    h.create();
    h.connectivity->networkUp();
    h.connectivity->resumed();
    EXPECT_EQ(h.loop->pendingTimers(), 0u) << "nothing to poll before setup";
    h.loop->advance(10min);
    EXPECT_TRUE(h.http->all.empty());
    // The connectivity source outlives the service, so the event below is raised with nobody left
    // to poll for.
    h.service.reset();
    h.connectivity->networkUp();
    EXPECT_EQ(h.loop->pendingTimers(), 0u);
}

}  // namespace
}  // namespace torvane::testing

namespace torvane::testing {
namespace {

// The callback fires on the first good answer after one or more failures, so a run of failures
// gives one call however long it is.
TEST(BadgePollerReachability, AnAnswerAfterFailuresSaysTheServerIsBackOnce) {
    struct Case {
        const char* name;
        // Given to the polls in this order, one answer per poll.
        std::vector<HttpResult> answers;
        int reachableAgain;
    };
    // A 304 proves the server is back just as a summary does. A 401 neither starts a run of
    // failures nor ends one, so the summary after it reports nothing. Two separate runs, 502 and
    // 429, report twice.
    const Case cases[] = {
        {"only successes", {FakeHttp::summary(1), FakeHttp::summary(1)}, 0},
        {"failures then a summary",
         {FakeHttp::summary(1), HttpTransportError{"down"}, FakeHttp::status(503), FakeHttp::summary(1),
          FakeHttp::summary(1)},
         1},
        {"a failure then unchanged", {FakeHttp::status(500), HttpResponse{304, std::string()}}, 1},
        {"a refused token is no failure and no return", {FakeHttp::status(401), FakeHttp::summary(1)}, 0},
        {"two runs of failures",
         {FakeHttp::status(502), FakeHttp::summary(1), FakeHttp::status(429), FakeHttp::summary(1)},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = std::make_shared<ManualMainLoop>();
        auto http = std::make_shared<FakeHttp>();
        auto state = std::make_shared<StateQueue<ServiceState>>("test.state");
        // No service runs setup here, so the address and token that a poll needs are put into the
        // state by hand.
        state->sync([](ServiceState& s) {
            s._baseURL = std::string(ServiceHarness::baseURL);
            s._currentToken = std::string(ServiceHarness::token);
        });
        auto random = std::make_shared<SetRandom>();
        auto poller = BadgePoller::create({loop,
                                           std::make_shared<ManualBackgroundQueue>(loop),
                                           http,
                                           std::make_shared<FakeBadge>(),
                                           random,
                                           {},
                                           PollPolicy{}},
                                          state);
        int reachable = 0;
        // Attached before start, so no answer can arrive without the callback in place.
        poller->onReachableAgain = [&] { ++reachable; };
        poller->start();
        for (const auto& answer : c.answers) {
            // Uses the poll that start already sent, if there is one. Otherwise it polls directly,
            // so the back-off after a failure need not be waited out.
            if (http->sent.empty()) poller->fetchDesktopData();
            http->answer(answer);
            loop->drain();
        }
        EXPECT_EQ(reachable, c.reachableAgain);
        poller->stop();
    }
}

}  // namespace
}  // namespace torvane::testing
