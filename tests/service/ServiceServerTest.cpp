// The service against the sample management server over verified HTTPS, with
// the real libcurl client and the real launcher-entry badge on a private bus.
// The clock is the test's: polls happen when the test moves it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/Log.h"
#include "platform/gtk/LauncherEntryBadge.h"
#include "platform/net/CurlHttpClient.h"
#include "tests/service/ServiceHarness.h"
#include "tests/support/BadgeListener.h"
#include "tests/support/ManualBackgroundQueue.h"
#include "tests/support/SampleServerProcess.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

// The 500 case further down spells this value out again to give the server its token back, so the
// two must stay equal.
constexpr const char* deviceToken = "sample-token-0123";

// Counts finished requests so that the test can wait for them.
class ObservedHttp final : public HttpClient {
public:
    ObservedHttp(std::shared_ptr<HttpClient> inner, std::shared_ptr<ManualMainLoop> loop)
        : inner_(std::move(inner)), loop_(std::move(loop)) {}
    // A GET is counted as it is sent, a finished request after its completion has returned.
    // Because of that order a test that sees finished() rise knows that the service's completion
    // has already run; the poke then makes a waiting loop look at its condition again. The
    // callback holds a bare this, so the object must outlive its requests.
    void send(HttpRequest request, std::function<void(HttpResult)> completion) override {
        if (request.method == HttpRequest::Method::Get) ++gets_;
        inner_->send(std::move(request), [this, completion = std::move(completion)](HttpResult result) {
            completion(std::move(result));
            ++finished_;
            loop_->poke();
        });
    }
    int finished() const { return finished_.load(); }
    int gets() const { return gets_.load(); }

private:
    std::shared_ptr<HttpClient> inner_;
    std::shared_ptr<ManualMainLoop> loop_;
    // Atomic because completions run on the client's thread while the test reads the counts.
    std::atomic<int> finished_{0};
    std::atomic<int> gets_{0};
};

// Every count the service set, passed on to the real badge.
class RecordingBadge final : public DockBadge {
public:
    explicit RecordingBadge(std::shared_ptr<DockBadge> inner) : inner_(std::move(inner)) {}
    void setBadgeCount(std::optional<std::int64_t> count) override {
        // An empty count is recorded too, so a badge that is cleared shows up as one more entry.
        counts.push_back(count);
        inner_->setBadgeCount(count);
    }
    std::vector<std::optional<std::int64_t>> counts;

private:
    std::shared_ptr<DockBadge> inner_;
};

// A test moves the manual clock or calls the service, then waits in real time for the request or
// signal this causes. The client's thread and the listener's thread poke the loop to wake such a
// wait.
class ServiceAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<SampleServerProcess>(deviceToken, R"({"failing_policies_count": 3,
            "failing_unhidden_policies_count": "absent"})");
        // Listening starts before the service exists, so the signal of the first poll cannot be
        // missed.
        listener = std::make_unique<BadgeListener>(bus, [this] { loop->poke(); });
        auto curl = std::make_shared<net::CurlHttpClient>();
        http = std::make_shared<ObservedHttp>(curl, loop);
        badge = std::make_shared<RecordingBadge>(
            std::make_shared<gtk::LauncherEntryBadge>("com.torvane.desktop.desktop", connectTo(bus)));

        // The slash at the end must not double: the URLs the tests expect have one slash before
        // "device".
        files.writePreferencesURL(server->origin() + "/");
        files.writeToken(std::string(deviceToken) + "\n");
        TorvaneService::Platform platform;
        platform.mainLoop = loop;
        platform.background = std::make_shared<ManualBackgroundQueue>(loop);
        platform.http = http;
        platform.badge = badge;
        platform.files = std::make_shared<FileSystemConfigFiles>();
        platform.alert = alert;
        platform.application = application;
        platform.random = files.random;  // draws 0: the first poll at once, as the steps expect
        platform.makeBrowserWindow = [this] {
            windows.push_back(std::make_shared<FakeWindow>());
            return windows.back();
        };
        service = TorvaneService::create({files.preferencesPath, files.launchDaemonPath, files.tokenFile},
                                         std::move(platform));
    }
    void TearDown() override {
        // First the service, which was handed the client; the reset after it can then drop the
        // last reference.
        service.reset();
        http.reset();  // joins the client's thread before the loop and server go
    }

    // Runs the main loop until n requests have finished in all.
    void waitForRequests(int n) {
        // The number is a total since the fixture was set up, so callers keep a running count.
        ASSERT_TRUE(loop->runUntil([&] { return http->finished() >= n; })) << "requests finished: " << http->finished();
    }
    void waitForSignals(size_t n) {
        ASSERT_TRUE(loop->runUntil([&] { return listener->count() >= n; })) << "signals: " << listener->count();
    }
    // Asks the server for its own record of requests. Matching the end of the path leaves out the
    // token in its middle, so polls with an old and a new token are counted alike.
    int serverRequests(const std::string& method, const std::string& pathEnd) {
        auto list = nlohmann::json::parse(server->control("GET", "/__control/requests?method=" + method));
        int n = 0;
        for (const auto& item : list["requests"]) {
            n += item["path"].get<std::string>().ends_with(pathEnd) ? 1 : 0;
        }
        return n;
    }

    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    PrivateBus bus;
    std::unique_ptr<SampleServerProcess> server;
    std::unique_ptr<BadgeListener> listener;
    std::shared_ptr<ObservedHttp> http;
    std::shared_ptr<RecordingBadge> badge;
    std::shared_ptr<FakeAlert> alert = std::make_shared<FakeAlert>();
    std::shared_ptr<FakeApplication> application = std::make_shared<FakeApplication>();
    std::vector<std::shared_ptr<FakeWindow>> windows;
    ServiceHarness files;  // only for its agent files in a private directory
    std::shared_ptr<TorvaneService> service;
};

TEST_F(ServiceAgainstServer, BadgeCountsReachTheLauncherEntrySignal) {
    struct Step {
        const char* name;
        const char* state;
        gint64 count;
        bool visible;
    };
    // A null state means the state from SetUp, read by the poll that run() starts. In the last
    // step the unhidden count wins over the other: 12 and 0 give 0, and the badge is hidden.
    const Step steps[] = {
        {"3 at setup", nullptr, 3, true},
        {"12", R"({"failing_policies_count": 12})", 12, true},
        {"unhidden 0 hides it", R"({"failing_policies_count": 12, "failing_unhidden_policies_count": 0})", 0, false},
    };
    service->run();
    size_t expectedSignals = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.state) {
            server->setState(step.state);
            loop->advance(BadgePoller::pollInterval);
        }
        waitForSignals(++expectedSignals);
        auto last = listener->updates().back();
        EXPECT_EQ(last.appURI, "application://com.torvane.desktop.desktop");
        EXPECT_EQ(last.count, step.count);
        EXPECT_EQ(last.countVisible, step.visible);
    }
    EXPECT_EQ(serverRequests("GET", "/desktop"), 3);
    EXPECT_TRUE(alert->shown.empty());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->calls.front(), "preload " + server->origin() + "/device/" + deviceToken + "/self-service");
}

TEST_F(ServiceAgainstServer, FailedPollsLeaveTheBadgeAndLogByTheTable) {
    struct Case {
        const char* name;
        const char* state;
        std::optional<std::string> logPrefix;
    };
    // The cases share one server, so a later state undoes what an earlier one changed: the 500
    // case gives the token back, and the bad body case sets the status to 200 again, which the
    // last case relies on. Decode errors are matched by prefix, since details follow it.
    const Case cases[] = {
        {"401", R"({"desktop_status": 401})", {}},
        {"403", R"({"desktop_status": 403})", {}},
        {"stale token answered 403",
         R"({"desktop_status": 200, "token": "another-token", "wrong_token_api_status": 403})",
         {}},
        {"500", R"({"desktop_status": 500, "token": "sample-token-0123"})",
         "Torvane Desktop: Badge poll returned HTTP 500"},
        {"bad body", R"({"desktop_status": 200, "desktop_body": "{\"failing_policies_count\": \"7\"}"})",
         "Torvane Desktop: Failed to decode desktop response: "},
        {"not JSON", R"({"desktop_body": "<html>Something went wrong</html>", "desktop_content_type": "text/html"})",
         "Torvane Desktop: Failed to decode desktop response: "},
    };
    service->run();
    waitForRequests(1);
    ASSERT_EQ(badge->counts, std::vector<std::optional<std::int64_t>>{3});
    int finished = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->setState(c.state);
        log::ScopedCapture capture;
        loop->advance(BadgePoller::pollInterval);
        waitForRequests(++finished);
        auto lines = capture.sink().messages();
        if (c.logPrefix) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with(*c.logPrefix)) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
        // No new entry at all means that a failed poll neither clears the badge nor sets 3 again.
        EXPECT_EQ(badge->counts.size(), 1u) << "the badge stays as it was";
    }
    EXPECT_EQ(listener->count(), 1u);
}

TEST_F(ServiceAgainstServer, RefetchAnsweredWithSuccessIsFollowedByExactlyTwoPolls) {
    struct Case {
        const char* name;
        int refetchStatus;
        std::vector<std::chrono::seconds> pollTimes;  // after the refetch answer
        std::optional<std::string> logLine;
    };
    // After a 200 the service polls 15 and 30 seconds later; a 401 brings no extra polls, just a
    // log line.
    const Case cases[] = {
        {"200", 200, {15s, 30s}, {}},
        {"401", 401, {}, "Torvane Desktop: Refetch returned HTTP 401"},
    };
    service->run();
    waitForRequests(1);
    int finished = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->setState(nlohmann::json{{"refetch_status", c.refetchStatus}, {"refetch_sets_failing_count", 5}}.dump());
        log::ScopedCapture capture;
        service->handleTorvaneURL(*Url::parse("torvane://refetch"));
        waitForRequests(++finished);
        // The server's record spans both cases, hence 1 and then 2. std::string makes this a
        // comparison of text and not of pointers.
        EXPECT_EQ(serverRequests("POST", "/refetch"), c.name == std::string("200") ? 1 : 2);

        // One second at a time up to just before the poll timer's next tick.
        std::vector<std::chrono::seconds> seen;
        const int serverPollsBefore = serverRequests("GET", "/desktop");
        int polls = http->gets();
        // 59 steps stay short of the poll timer, which ticks at 60, so a GET seen here is a
        // follow-up. gets() rises at sending, so the second is noted before the answer is in;
        // waiting for the answer then keeps the polls from overlapping.
        for (int second = 1; second <= 59; ++second) {
            loop->advance(1s);
            if (http->gets() > polls) {
                seen.push_back(std::chrono::seconds(second));
                waitForRequests(++finished);
                polls = http->gets();
            }
        }
        EXPECT_EQ(seen, c.pollTimes);
        EXPECT_EQ(serverRequests("GET", "/desktop") - serverPollsBefore, static_cast<int>(c.pollTimes.size()));
        if (c.logLine) {
            EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{*c.logLine});
        } else {
            EXPECT_TRUE(capture.sink().messages().empty());
            EXPECT_EQ(badge->counts.back(), std::optional<std::int64_t>(5)) << "the follow-up polls see the new count";
        }
        // 59 + 1 = 60: the regular poll is sent and finished here, so the next case again starts
        // right after a tick. In the 200 case the finished total goes from 1 to 2 for the refetch,
        // 3 and 4 for the follow-ups and 5 here.
        loop->advance(1s);  // the timer's tick ends this case's minute
        waitForRequests(++finished);
    }
}

TEST_F(ServiceAgainstServer, RotatedTokenIsPickedUpOnTheNextTick) {
    service->run();
    waitForRequests(1);
    windows[0]->calls.clear();

    // The agent rotates the token: the server now answers the old one with 401.
    server->setState(R"({"token": "rotated-token-4567", "failing_policies_count": 8})");
    // File and server change before the clock moves, so the tick finds the new token and its poll
    // already uses it.
    files.writeToken("rotated-token-4567\n");
    log::ScopedCapture capture;
    loop->advance(BadgePoller::pollInterval);
    waitForRequests(2);
    EXPECT_EQ(windows[0]->calls,
              std::vector<std::string>{"reload " + server->origin() + "/device/rotated-token-4567/self-service"});
    // Just a poll with the new token can bring the 8, as the server refuses the old one.
    EXPECT_EQ(badge->counts.back(), std::optional<std::int64_t>(8));
    EXPECT_TRUE(capture.sink().messages().empty());
}

}  // namespace
}  // namespace torvane::testing
