// Badge polling, decoding the summary, the failure log lines and the refetch.
#include <gtest/gtest.h>

#include "platform/Log.h"
#include "service/DesktopResponse.h"
#include "tests/service/ServiceHarness.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;
using Method = HttpRequest::Method;

// The unhidden count wins when it is present and not null; otherwise the total is displayed. The
// total is required in either case, and a wrong type in either count rejects the whole body.
TEST(DesktopResponseDecoding, FollowsTheSummaryRules) {
    struct Case {
        const char* body;
        std::optional<std::int64_t> displayed;  // absent: a decode failure
    };
    // Numbers count by value, not by spelling: 7.0 is whole and accepted, 2.5 is not.
    // 18446744073709551615 is beyond a signed 64-bit integer and is refused instead of wrapping to
    // -1. A negative count decodes as it stands.
    const Case cases[] = {
        {R"({"failing_policies_count":3})", 3},
        {R"({"failing_policies_count":5,"failing_unhidden_policies_count":0})", 0},
        {R"({"failing_policies_count":5,"failing_unhidden_policies_count":null})", 5},
        {R"({"failing_policies_count":5,"failing_unhidden_policies_count":2,"other":[1,{"x":true}]})", 2},
        {R"({"failing_policies_count":-4})", -4},
        {R"({"failing_policies_count":7.0})", 7},
        {R"({"failing_unhidden_policies_count":2})", std::nullopt},
        {R"({"failing_policies_count":"3"})", std::nullopt},
        {R"({"failing_policies_count":null})", std::nullopt},
        {R"({"failing_policies_count":2.5})", std::nullopt},
        {R"({"failing_policies_count":true})", std::nullopt},
        {R"({"failing_policies_count":18446744073709551615})", std::nullopt},
        {R"({"failing_policies_count":1,"failing_unhidden_policies_count":"1"})", std::nullopt},
        {R"([{"failing_policies_count":1}])", std::nullopt},
        {"", std::nullopt},
        {"<html>Something went wrong</html>", std::nullopt},
        {"{\"failing_policies_count\":1,\"x\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto decoded = DesktopResponse::decode(c.body);
        if (c.displayed) {
            ASSERT_TRUE(std::holds_alternative<DesktopResponse>(decoded));
            EXPECT_EQ(std::get<DesktopResponse>(decoded).displayedCount(), *c.displayed);
        } else {
            ASSERT_TRUE(std::holds_alternative<DesktopResponse::DecodeError>(decoded));
            // The description ends up in the log line, so a failure without any text would leave
            // that line saying nothing.
            EXPECT_FALSE(std::get<DesktopResponse::DecodeError>(decoded).description.empty());
        }
    }
}

// A body is refused for its size or its depth with a short fixed text, so neither memory use nor
// the log grows with what the server sends.
TEST(DesktopResponseDecoding, RefusesHugeOrDeepBodiesWithShortErrors) {
    // A valid but huge reply once cost hundreds of megabytes per poll, and a
    // parse error quoted the whole body into the log every minute.
    const std::string hugeValid = "{\"failing_policies_count\":1,\"x\":[" + std::string(4 * 1024 * 1024, '1') + "]}";
    // 40000 bytes are far below the huge body's size, and the brackets are balanced, so depth
    // alone is the reason to refuse it.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    // The nesting sits in a member the summary does not use, beside a valid count. Unused members
    // are therefore held to the depth limit as well.
    const std::string deepInside =
        "{\"failing_policies_count\":1,\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const std::string garbage = std::string(60000, 'A');
    struct Case {
        const char* name;
        // A reference, so the four megabytes are not copied. The strings above have to outlive the
        // table.
        const std::string& body;
        const char* description;  // exact
    };
    // The size is exact: 33 bytes before the digits, 4194304 digits and 2 closing bytes make
    // 4194339. For the garbage, the position of the first bad byte stands in for the text itself.
    const Case cases[] = {
        {"huge valid JSON", hugeValid, "The data is too large for a device summary (4194339 bytes)."},
        {"deeply nested array", deep, "The data is nested too deeply."},
        {"deep member beside the count", deepInside, "The data is nested too deeply."},
        {"long garbage", garbage, "The data is not valid JSON (at byte 1)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = DesktopResponse::decode(c.body);
        ASSERT_TRUE(std::holds_alternative<DesktopResponse::DecodeError>(decoded));
        EXPECT_EQ(std::get<DesktopResponse::DecodeError>(decoded).description, c.description);
    }
}

// Each case starts from a displayed badge of 2 and answers one timer poll, then checks the request
// sent, the badge calls, the log and the page's count. A failed poll leaves the last badge
// standing.
TEST(ServicePolling, AnswersTurnIntoBadgeAndLogLines) {
    const std::string decodePrefix = "Torvane Desktop: Failed to decode desktop response: ";
    struct Case {
        const char* name;
        HttpResult answer;
        // Two levels of absence: an empty outer value means no badge call at all, an empty inner
        // one means a call that removes the badge.
        std::optional<std::optional<std::int64_t>> badge;  // absent: the badge is left alone
        std::optional<std::string> logLine;                // exact, or a prefix ending in ": "
    };
    // Zero and negative counts both remove the badge. A refused token (401 or 403) and an answer
    // without a body stay silent, whereas a 404 is logged like a server error.
    const Case cases[] = {
        {"count 3", FakeHttp::summary(3), std::optional<std::int64_t>(3), {}},
        {"count 12", FakeHttp::summary(12), std::optional<std::int64_t>(12), {}},
        {"count 0 removes the badge", FakeHttp::summary(0), std::optional<std::int64_t>(), {}},
        {"negative count removes the badge", FakeHttp::summary(-1), std::optional<std::int64_t>(), {}},
        {"unhidden zero wins",
         FakeHttp::ok(R"({"failing_policies_count":4,"failing_unhidden_policies_count":0})"),
         std::optional<std::int64_t>(),
         {}},
        {"transport error",
         HttpTransportError{"Could not connect to server"},
         {},
         "Torvane Desktop: Badge poll failed: Could not connect to server"},
        {"HTTP 500", FakeHttp::status(500), {}, "Torvane Desktop: Badge poll returned HTTP 500"},
        {"HTTP 404", FakeHttp::status(404), {}, "Torvane Desktop: Badge poll returned HTTP 404"},
        {"HTTP 401 is silent", FakeHttp::status(401), {}, {}},
        {"HTTP 403 is silent", FakeHttp::status(403), {}, {}},
        {"no body", HttpResponse{200, std::nullopt}, {}, {}},
        {"count as a string", FakeHttp::ok(R"({"failing_policies_count":"3"})"), {}, decodePrefix},
        {"missing count", FakeHttp::ok(R"({})"), {}, decodePrefix},
        {"not JSON", FakeHttp::ok("oops"), {}, decodePrefix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.startReady(2);
        ASSERT_EQ(h.badge->counts, std::vector<std::optional<std::int64_t>>{2});
        // Opened after startReady, so the captured lines belong to the poll under test.
        log::ScopedCapture capture;

        h.loop->advance(BadgePoller::pollInterval);
        ASSERT_EQ(h.http->sent.size(), 1u);
        // The fake hands back the request it has just answered, which lets the method, address and
        // timeout be checked afterwards.
        auto request = h.http->answer(c.answer);
        h.loop->drain();
        EXPECT_EQ(request.method, Method::Get);
        EXPECT_EQ(request.url, h.apiURL("desktop"));
        EXPECT_EQ(request.timeout, 60s);

        auto expectedBadges = std::vector<std::optional<std::int64_t>>{2};
        // A count of 0 gives the history 2, then empty; a 401 leaves just the 2.
        if (c.badge) expectedBadges.push_back(*c.badge);
        EXPECT_EQ(h.badge->counts, expectedBadges);

        auto lines = capture.sink().messages();
        if (!c.logLine) {
            // The streamed text is evaluated only when the expectation fails, and then there is a
            // first line to print.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            // A decode failure's reason varies with the body, so those cases fix only the prefix
            // and require some text after it. The other lines are compared whole.
            if (c.logLine->ends_with(": ")) {
                EXPECT_TRUE(lines[0].starts_with(*c.logLine)) << lines[0];
                EXPECT_GT(lines[0].size(), c.logLine->size());
            } else {
                EXPECT_EQ(lines[0], *c.logLine);
            }
        }
        auto state = h.service->snapshot();
        EXPECT_EQ(state._pageBadgeCount, 2) << "only the first summary sets the page's count";
    }
}

// The page's count stays with the first summary, while the latest count follows each one. Here
// they end at 4 and 6, the kind of difference that makes the next show reload the page.
TEST(ServicePolling, FirstSummarySetsBothCountsLaterOnesOnlyTheLatest) {
    ServiceHarness h;
    h.startReady();
    EXPECT_FALSE(h.service->snapshot()._lastBadgeCount);
    h.http->answer(FakeHttp::summary(4));
    // Taken without draining the loop: the counts are already stored when the answer has been
    // delivered.
    auto first = h.service->snapshot();
    EXPECT_EQ(first._lastBadgeCount, 4);
    EXPECT_EQ(first._pageBadgeCount, 4);
    h.loop->advance(BadgePoller::pollInterval);
    h.http->answer(FakeHttp::summary(6));
    auto later = h.service->snapshot();
    EXPECT_EQ(later._lastBadgeCount, 6);
    EXPECT_EQ(later._pageBadgeCount, 4);
}

// The timer runs on its own and does not wait for answers: none of the polls after the first is
// answered here, and the later ones still go out on the minute.
TEST(ServicePolling, TimerPollsEveryMinuteAfterTheImmediatePoll) {
    ServiceHarness h;
    h.startReady(1);
    auto polls = [&] { return h.http->count(Method::Get, "/desktop"); };
    EXPECT_EQ(polls(), 1u);
    h.loop->advance(BadgePoller::pollInterval - 1ms);
    EXPECT_EQ(polls(), 1u);
    h.loop->advance(1ms);
    EXPECT_EQ(polls(), 2u);
    // Two intervals add two polls, at 120 s and 180 s, for a total of 4.
    h.loop->advance(BadgePoller::pollInterval * 2);
    EXPECT_EQ(polls(), 4u);
}

// A successful refetch only tells the server to gather new data, so two extra polls look for the
// result later. A failed one schedules none and logs a line.
TEST(ServicePolling, RefetchAnsweredWithSuccessIsFollowedByExactlyTwoPolls) {
    struct Case {
        const char* name;
        HttpResult answer;
        std::vector<std::chrono::milliseconds> followUps;
        std::optional<std::string> logLine;
    };
    // Both 200 and 204 count as success. Unlike a poll, a refetch logs 401 and 403 too.
    const Case cases[] = {
        {"200", FakeHttp::status(200), {15s, 30s}, {}},
        {"204", FakeHttp::status(204), {15s, 30s}, {}},
        {"401", FakeHttp::status(401), {}, "Torvane Desktop: Refetch returned HTTP 401"},
        {"403", FakeHttp::status(403), {}, "Torvane Desktop: Refetch returned HTTP 403"},
        {"502", FakeHttp::status(502), {}, "Torvane Desktop: Refetch returned HTTP 502"},
        {"transport error", HttpTransportError{"Timed out"}, {}, "Torvane Desktop: Refetch failed: Timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.startReady(1);
        log::ScopedCapture capture;
        h.service->handleTorvaneURL(*Url::parse("torvane://refetch"));
        // The request goes out from posted work, so nothing is in flight until the loop is
        // drained.
        h.loop->drain();
        ASSERT_EQ(h.http->sent.size(), 1u);
        auto refetch = h.http->answer(c.answer);
        EXPECT_EQ(refetch.method, Method::Post);
        EXPECT_EQ(refetch.url, h.apiURL("refetch"));
        EXPECT_EQ(refetch.timeout, 60s);

        // Poll times relative to the refetch answer, up to just before the timer's tick.
        std::vector<std::chrono::milliseconds> seen;
        auto start = h.loop->now();
        // 59 steps of one second end at 59 s. The regular poll is due at 60 s, since no time has
        // passed since the first one, and would otherwise appear among the follow-ups.
        for (auto step = 0; step < 59; ++step) {
            h.loop->advance(1s);
            // Each poll is answered as it is recorded, so it is counted once and never carried
            // into the next step.
            while (!h.http->sent.empty()) {
                seen.push_back(h.loop->now() - start);
                h.http->answer(FakeHttp::summary(1));
            }
        }
        EXPECT_EQ(seen, c.followUps);
        if (c.logLine) {
            EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{*c.logLine});
        } else {
            EXPECT_TRUE(capture.sink().messages().empty());
        }
    }
}

// The follow-ups are timers of their own beside the regular one, so the service's end has to
// cancel all three. A surviving one would fire with no service behind it.
TEST(ServicePolling, FollowUpPollsAreDroppedWithTheService) {
    ServiceHarness h;
    h.startReady(1);
    h.service->handleTorvaneURL(*Url::parse("torvane://refetch"));
    h.loop->drain();
    h.http->answer(FakeHttp::status(200));
    EXPECT_EQ(h.loop->pendingTimers(), 3u);  // the poll timer and two follow-ups
    h.service.reset();
    EXPECT_EQ(h.loop->pendingTimers(), 0u);
}

}  // namespace
}  // namespace torvane::testing

namespace torvane::testing {
namespace {

// A refetch needs both the address and the token. With the token missing it logs one line and
// sends nothing.
TEST(ServicePolling, RefetchWithoutATokenLogsThatItsURLCannotBeBuilt) {
    ServiceHarness h;
    h.writePreferencesURL("https://torvane.example.com");  // no token file: setup stops at the token
    h.create();
    h.service->run();
    h.loop->drain();
    // Confirms that setup did stop and told the user once, so the service is left without a token
    // when the link arrives.
    ASSERT_EQ(h.alert->shown.size(), 1u);
    // Opened after the failed setup, so only the refetch can add lines.
    log::ScopedCapture capture;
    h.service->handleTorvaneURL(*Url::parse("torvane://refetch"));
    // Checked without draining the loop: the missing token is noticed while the link is being
    // handled, not in posted work.
    EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{"Torvane Desktop: Unable to construct refetch URL"});
    // Covers polls as well as the refetch, since setup stopped before polling could start.
    EXPECT_TRUE(h.http->all.empty());
}

}  // namespace
}  // namespace torvane::testing
