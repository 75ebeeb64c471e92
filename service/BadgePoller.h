#pragma once
// Keeps the launcher badge equal to the device's number of failing policies:
// polls the device summary once a minute, asks the server to refetch the
// device's data on request and polls twice more afterwards. When it polls
// otherwise (start, network back, failures, a server asking for time) is
// PollSchedule's arithmetic; the summary is asked conditionally once the
// server gave it an ETag.
//
// Threads: start(), pollSoon() and the timer run on the main thread; HTTP
// completions arrive on the HTTP client's thread and hand the scheduling back
// to the main thread; follow-up polls run on the background queue. The counts
// it keeps live in the service's state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/BackgroundQueue.h"
#include "platform/DockBadge.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "platform/PendingWork.h"
#include "platform/RandomSource.h"
#include "service/PollSchedule.h"
#include "service/ServiceState.h"
#include "service/StateQueue.h"

namespace torvane {

class BadgePoller : public std::enable_shared_from_this<BadgePoller> {
public:
    struct Platform {
        std::shared_ptr<MainLoop> mainLoop;
        std::shared_ptr<BackgroundQueue> background;
        std::shared_ptr<HttpClient> http;
        std::shared_ptr<DockBadge> badge;
        std::shared_ptr<RandomSource> random;  // none: the system's
        // The wall clock, for Retry-After dates when the answer carries no Date; none: the system's.
        std::function<std::chrono::system_clock::time_point()> wallClock;
        PollPolicy policy;
    };

    static std::shared_ptr<BadgePoller> create(Platform platform, std::shared_ptr<StateQueue<ServiceState>> state);
    BadgePoller(const BadgePoller&) = delete;
    BadgePoller& operator=(const BadgePoller&) = delete;

    // Runs on the main thread at every timed poll, before it (the service re-checks the token).
    std::function<void()> onTick;
    // Runs on the main thread when a poll is answered (2xx or 304) after one or more failed ones.
    std::function<void()> onReachableAgain;

    // (Re)starts polling: the first poll within the start spread (at once when
    // that comes out as zero), then the minute. Main thread.
    void start();
    // Stops the timer and drops the follow-up polls. Main thread.
    void stop();
    // A poll soon (within the catch-up spread) because the way to the server
    // may have changed: network back, computer awake. It replaces the timed
    // poll, unless the server asked for time (Retry-After) or a catch-up is
    // already waiting, so a burst of such events moves the poll only once. Main thread.
    void pollSoon();
    // One poll of the device summary; any thread.
    void fetchDesktopData();
    // Asks the server to collect the device's data again; any thread.
    void performRefetch();

    static constexpr std::chrono::seconds pollInterval{60};
    static constexpr std::chrono::seconds requestTimeout{60};
    static constexpr std::chrono::seconds firstPollAfterRefetch{15};
    static constexpr std::chrono::seconds secondPollAfterRefetch{30};

private:
    BadgePoller(Platform platform, std::shared_ptr<StateQueue<ServiceState>> state);

    enum class NextKind { regular, catchUp };

    std::optional<std::string> apiURL(std::string_view endpoint);
    // Sends the request; logs a transport error or an unsuccessful status as
    // "Torvane Desktop: <what> failed: ..." / "<what> returned HTTP n" and calls
    // success with the response otherwise. 401 and 403 are silent when quietOnAuthFailure.
    void send(HttpRequest request, std::string_view what, bool quietOnAuthFailure,
              std::function<void(BadgePoller&, const HttpResponse&)> success);
    // HTTP client's thread: the summary's answer.
    void summaryAnswered(const std::string& url, const HttpResponse& response);
    // False when the body is no summary (logged).
    bool updateBadge(const std::string& body);

    // Main thread.
    void timedPoll();
    void arm(std::chrono::milliseconds delay, NextKind kind);
    void pollAnswered(PollSchedule::Outcome outcome, std::optional<std::chrono::seconds> retryAfter);
    std::optional<std::chrono::seconds> retryAfterOf(const HttpResponse& response) const;

    Platform platform_;
    std::shared_ptr<StateQueue<ServiceState>> state_;
    log::Logger log_;
    PendingWork followUps_;

    // Main thread only.
    PollSchedule schedule_;
    std::unique_ptr<Timer> refreshTimer_;
    NextKind nextKind_ = NextKind::regular;
    bool running_ = false;
    // Runs while the wait a server asked for lasts: no catch-up or follow-up poll
    // meanwhile. Set on the main thread, read by follow-ups on the background queue.
    std::unique_ptr<Timer> serverAskedWait_;
    std::atomic<bool> serverAskedWaiting_ = false;

    // The summary's validator, for the URL it came from (a new token is a new resource).
    struct Validator {
        std::string url;
        std::string etag;
    };
    std::mutex validatorMutex_;
    std::optional<Validator> validator_;
};

}  // namespace torvane
