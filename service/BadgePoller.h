#pragma once
// Keeps the launcher badge equal to the device's number of failing policies:
// polls the device summary every minute, asks the server to refetch the
// device's data on request and polls twice more afterwards.
//
// Threads: start() and the timer run on the main thread; HTTP completions
// arrive on the HTTP client's thread; follow-up polls run on the background
// queue. The counts it keeps live in the service's state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/BackgroundQueue.h"
#include "platform/DockBadge.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/PendingWork.h"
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
    };

    static std::shared_ptr<BadgePoller> create(Platform platform, std::shared_ptr<StateQueue<ServiceState>> state);
    BadgePoller(const BadgePoller&) = delete;
    BadgePoller& operator=(const BadgePoller&) = delete;

    // Runs on the main thread at every tick, before that tick's poll (the service re-checks the token).
    std::function<void()> onTick;

    // (Re)starts the poll timer. Main thread.
    void start();
    // Stops the timer and drops the follow-up polls. Main thread.
    void stop();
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

    std::optional<std::string> apiURL(std::string_view endpoint);
    // Sends the request; logs a transport error or an unsuccessful status as
    // "Torvane Desktop: <what> failed: ..." / "<what> returned HTTP n" and calls
    // success with the response otherwise. 401 and 403 are silent when quietOnAuthFailure.
    void send(HttpRequest::Method method, std::string url, std::string_view what, bool quietOnAuthFailure,
              std::function<void(BadgePoller&, const HttpResponse&)> success);
    void updateBadge(const std::string& body);

    Platform platform_;
    std::shared_ptr<StateQueue<ServiceState>> state_;
    std::unique_ptr<Timer> refreshTimer_;
    PendingWork followUps_;
};

}  // namespace torvane
