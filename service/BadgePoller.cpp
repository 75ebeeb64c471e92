/*
 * Keeps one timer armed on the main loop: a timed poll arms its successor, then sends the summary
 * request. The answer arrives on the HTTP client's thread, where the count goes into the shared
 * state and the ETag is kept under a mutex. The outcome is then posted to the main loop, where the
 * schedule may replace the waiting timer with a longer or shorter delay. Callbacks hold weak
 * references, so a request in flight does not keep the poller alive.
 */
#include "service/BadgePoller.h"

#include <strings.h>

#include <utility>

#include "BuildConfig.h"
#include "platform/Log.h"
#include "service/DesktopResponse.h"
#include "service/DevicePages.h"
#include "service/RetryAfter.h"

namespace torvane {
namespace {

bool isHTTPSuccess(long status) { return status >= 200 && status <= 299; }

std::string statusLine(std::string_view what, long status) {
    return "Torvane Desktop: " + std::string(what) + " returned HTTP " + std::to_string(status);
}

// Fills the gaps before construction, because the constructor hands platform_.random straight to
// the schedule, which draws from it without a null check.
BadgePoller::Platform withDefaults(BadgePoller::Platform platform) {
    if (!platform.random) platform.random = makeSystemRandomSource();
    if (!platform.wallClock) platform.wallClock = [] { return std::chrono::system_clock::now(); };
    return platform;
}

}  // namespace

// Uses new because the constructor is private and std::make_shared could not reach it. Shared
// ownership is required: the callbacks obtain their reference through weak_from_this().
std::shared_ptr<BadgePoller> BadgePoller::create(Platform platform, std::shared_ptr<StateQueue<ServiceState>> state) {
    return std::shared_ptr<BadgePoller>(new BadgePoller(withDefaults(std::move(platform)), std::move(state)));
}

BadgePoller::BadgePoller(Platform platform, std::shared_ptr<StateQueue<ServiceState>> state)
    : platform_(std::move(platform)),
      state_(std::move(state)),
      log_(std::string(build::AppIdentifier), "polling"),
      followUps_(platform_.background),
      schedule_(platform_.policy, platform_.random) {}

// running_ has to be true before arm(), which otherwise does nothing. With a drawn delay of zero
// the first poll goes out now and the timer covers the one after it; with a positive delay the
// timer itself makes the first poll.
void BadgePoller::start() {
    refreshTimer_.reset();
    running_ = true;
    auto delay = schedule_.startDelay();
    if (delay > std::chrono::milliseconds::zero()) {
        arm(delay, NextKind::regular);
        return;
    }
    arm(platform_.policy.interval, NextKind::regular);
    fetchDesktopData();
}

// An answer still in flight finds running_ false in pollAnswered(), so it cannot arm the timer
// again. The waiting flag is cleared by hand because the timer that would clear it is dropped
// here; left set, it would hold back catch-up and follow-up polls after the next start().
void BadgePoller::stop() {
    running_ = false;
    refreshTimer_.reset();
    serverAskedWait_.reset();
    serverAskedWaiting_ = false;
    followUps_.cancelAll();
}

// Assigning refreshTimer_ replaces whatever was waiting, so at most one timed poll is pending, and
// nextKind_ describes that one.
void BadgePoller::arm(std::chrono::milliseconds delay, NextKind kind) {
    if (!running_) return;
    nextKind_ = kind;
    std::weak_ptr<BadgePoller> weak = weak_from_this();
    refreshTimer_ = platform_.mainLoop->schedule(delay, [weak] {
        if (auto self = weak.lock()) self->timedPoll();
    });
}

void BadgePoller::timedPoll() {
    // The next regular poll is counted from this one, whatever its answer takes.
    arm(platform_.policy.interval, NextKind::regular);
    if (onTick) onTick();
    fetchDesktopData();
}

// Without the catchUp test, each event of a burst would draw a new delay and could keep pushing
// the poll back. The kind returns to regular when timedPoll() arms the next timer, and from then
// on a new event can move the poll again.
void BadgePoller::pollSoon() {
    if (!running_ || !platform_.policy.catchUp) return;
    if (serverAskedWaiting_ || nextKind_ == NextKind::catchUp) return;
    auto delay = schedule_.catchUpDelay();
    log_.debug("The network is back or the computer woke: the badge poll follows within " +
               std::to_string(delay.count()) + " ms");
    arm(delay, NextKind::catchUp);
}

// An empty decision.next leaves the timer set by timedPoll() or start() in place, so a normal
// answer does not shift the rhythm. If the schedule honours a Retry-After of 300 s, the next timed
// poll is at least 300 s away and the flag holds back other polls for those 300 s.
void BadgePoller::pollAnswered(PollSchedule::Outcome outcome, std::optional<std::chrono::seconds> retryAfter) {
    auto decision = schedule_.after(outcome, retryAfter);
    if (decision.next) arm(decision.next->delay, NextKind::regular);
    if (decision.serverAsked && running_) {
        serverAskedWaiting_ = true;
        std::weak_ptr<BadgePoller> weak = weak_from_this();
        serverAskedWait_ = platform_.mainLoop->schedule(*decision.serverAsked, [weak] {
            if (auto self = weak.lock()) self->serverAskedWaiting_ = false;
        });
    }
    if (decision.reachableAgain && onReachableAgain) onReachableAgain();
}

// Base URL and token are read in one sync() call so that they belong to the same moment; two
// separate calls could pair an old token with a new base.
std::optional<std::string> BadgePoller::apiURL(std::string_view endpoint) {
    auto [base, token] = state_->sync([](ServiceState& s) { return std::pair(s._baseURL, s._currentToken); });
    if (!base || !token) return std::nullopt;
    return DevicePages::apiURL(*base, *token, endpoint);
}

// The completion owns a copy of the text behind what, since the view may be gone when the answer
// comes. Failures are logged even if the poller no longer exists; success needs a living one.
void BadgePoller::send(HttpRequest request, std::string_view what, bool quietOnAuthFailure,
                       std::function<void(BadgePoller&, const HttpResponse&)> success) {
    std::weak_ptr<BadgePoller> weak = weak_from_this();
    platform_.http->send(std::move(request), [weak, what = std::string(what), quietOnAuthFailure,
                                              success = std::move(success)](HttpResult result) {
        if (auto* error = std::get_if<HttpTransportError>(&result)) {
            log::programLine("Torvane Desktop: " + what + " failed: " + error->description);
            return;
        }
        auto& response = std::get<HttpResponse>(result);
        if (!isHTTPSuccess(response.status)) {
            if (quietOnAuthFailure && (response.status == 401 || response.status == 403)) return;
            log::programLine(statusLine(what, response.status));
            return;
        }
        if (auto self = weak.lock()) success(*self, response);
    });
}

// Without a base URL or token this returns silently and leaves the timer alone, so the next timed
// poll tries again.
void BadgePoller::fetchDesktopData() {
    auto url = apiURL("desktop");
    if (!url) return;
    HttpRequest request{HttpRequest::Method::Get, *url, requestTimeout};
    {
        // This runs on the main thread or the background queue while summaryAnswered() may be
        // writing the validator on the HTTP client's thread.
        std::lock_guard lock(validatorMutex_);
        if (validator_ && validator_->url == *url) request.headers.emplace_back("If-None-Match", validator_->etag);
    }
    std::weak_ptr<BadgePoller> weak = weak_from_this();
    platform_.http->send(std::move(request), [weak, url = *url](HttpResult result) {
        auto self = weak.lock();
        if (auto* error = std::get_if<HttpTransportError>(&result)) {
            log::programLine("Torvane Desktop: Badge poll failed: " + error->description);
            if (self) {
                // The schedule has no lock of its own and belongs to the main thread, so the
                // failure is counted there.
                self->platform_.mainLoop->post([weak] {
                    if (auto poller = weak.lock()) poller->pollAnswered(PollSchedule::Outcome::failed, std::nullopt);
                });
            }
            return;
        }
        if (self) {
            self->summaryAnswered(url, std::get<HttpResponse>(result));
        } else if (auto& response = std::get<HttpResponse>(result); !isHTTPSuccess(response.status) &&
                                                                    response.status != 304 && response.status != 401 &&
                                                                    response.status != 403) {
            log::programLine(statusLine("Badge poll", response.status));
        }
    });
}

// Sorts the status for the schedule: 304 and 2xx are answered, 429 and 500 upwards are failed, and
// the rest, such as 404, are other, which neither adds to the failures nor clears them. A 2xx body
// that cannot be decoded still counts as answered, because the server was reached.
void BadgePoller::summaryAnswered(const std::string& url, const HttpResponse& response) {
    using Outcome = PollSchedule::Outcome;
    auto outcome = Outcome::answered;
    std::optional<std::chrono::seconds> retryAfter;
    const long status = response.status;
    if (status == 304) {
        // Unchanged since the summary we hold: the badge stays as it is.
    } else if (!isHTTPSuccess(status)) {
        // A rejected token (401, 403) is silent: the token re-check of the next tick picks up a new one.
        if (status != 401 && status != 403) log::programLine(statusLine("Badge poll", status));
        outcome = (status == 429 || status >= 500) ? Outcome::failed : Outcome::other;
        if (status == 429 || status == 503) retryAfter = retryAfterOf(response);
    } else if (response.body) {
        bool decoded = updateBadge(*response.body);
        std::lock_guard lock(validatorMutex_);
        // The ETag is kept only with a count that was decoded. Otherwise later polls could get 304
        // for a summary that never reached the badge.
        if (decoded && response.etag && !response.etag->empty()) {
            validator_ = Validator{url, *response.etag};
        } else {
            validator_.reset();
        }
    }
    std::weak_ptr<BadgePoller> weak = weak_from_this();
    platform_.mainLoop->post([weak, outcome, retryAfter] {
        if (auto self = weak.lock()) self->pollAnswered(outcome, retryAfter);
    });
}

// Example: with a Date of 12:00:00 and a Retry-After date of 12:02:00 the wait is 120 s, even if
// the local clock says 12:05. Only the first Date header is looked at; if it does not parse, the
// local clock stays in use.
std::optional<std::chrono::seconds> BadgePoller::retryAfterOf(const HttpResponse& response) const {
    if (!response.retryAfter) return std::nullopt;
    // A date is read against the server's own clock when it sent one, so that
    // a client whose clock is off still waits what the server meant.
    auto now = std::chrono::floor<std::chrono::seconds>(platform_.wallClock());
    for (const auto& [name, value] : response.headers) {
        if (strcasecmp(name.c_str(), "Date") != 0) continue;
        if (auto serverNow = RetryAfter::parseHTTPDate(value, now)) now = *serverNow;
        break;
    }
    return RetryAfter::parse(*response.retryAfter, now);
}

bool BadgePoller::updateBadge(const std::string& body) {
    auto decoded = DesktopResponse::decode(body);
    if (auto* error = std::get_if<DesktopResponse::DecodeError>(&decoded)) {
        log::programLine("Torvane Desktop: Failed to decode desktop response: " + error->description);
        return false;
    }
    auto count = std::get<DesktopResponse>(decoded).displayedCount();
    state_->sync([count](ServiceState& s) {
        s._lastBadgeCount = count;
        // An existing page count is left alone; the poll only supplies the first one.
        if (!s._pageBadgeCount) s._pageBadgeCount = count;
    });
    std::optional<std::int64_t> shown;
    // A count of 3 is passed on as 3, while zero or a negative count is passed as no value.
    if (count >= 1) shown = count;
    std::weak_ptr<BadgePoller> weak = weak_from_this();
    platform_.mainLoop->post([weak, shown] {
        if (auto self = weak.lock()) self->platform_.badge->setBadgeCount(shown);
    });
    return true;
}

void BadgePoller::performRefetch() {
    auto url = apiURL("refetch");
    if (!url) {
        log::programLine("Torvane Desktop: Unable to construct refetch URL");
        return;
    }
    send(HttpRequest{HttpRequest::Method::Post, std::move(*url), requestTimeout}, "Refetch", false,
         [](BadgePoller& self, const HttpResponse&) {
             // The server needs a while to collect the data; these two polls pick up the new count.
             std::weak_ptr<BadgePoller> weak = self.weak_from_this();
             // Both delays start at the refetch's successful answer, giving polls 15 s and 30 s
             // after it. They leave the regular timer untouched, though their answers pass through
             // the schedule like others.
             for (auto delay : {firstPollAfterRefetch, secondPollAfterRefetch}) {
                 self.followUps_.after(delay, [weak] {
                     // A server that asked for time is not asked sooner, refetch or not.
                     if (auto poller = weak.lock(); poller && !poller->serverAskedWaiting_) poller->fetchDesktopData();
                 });
             }
         });
}

}  // namespace torvane
