#pragma once
// When the badge poller asks next. All is well: once a minute. After a start:
// within the timer's tolerance, so a room of computers switched on together
// does not ask in the same second. After the network comes back or the
// computer wakes: within one interval, so a whole site coming back online
// keeps the server's load at its usual rate. After failures (no answer, 5xx,
// 429): exponential back-off with full jitter up to a cap, and never earlier
// than a Retry-After the server sent. The first success brings the minute back.
//
// Pure arithmetic on an injected random source; the poller owns the timers.
#include <chrono>
#include <memory>
#include <optional>

#include "platform/RandomSource.h"

namespace torvane {

struct PollPolicy {
    std::chrono::milliseconds interval{std::chrono::seconds(60)};
    // The first poll after a start comes within this.
    std::chrono::milliseconds startSpread{std::chrono::seconds(5)};
    // Network up or wake-up: a poll within this, unless one is due sooner.
    bool catchUp = true;
    std::chrono::milliseconds catchUpSpread{std::chrono::seconds(60)};
    // Failures widen the window of the next poll to interval * 2^failures, up to backOffCap.
    bool backOff = true;
    std::chrono::milliseconds backOffCap{std::chrono::minutes(5)};
    // No retry comes sooner than this, however the jitter falls.
    std::chrono::milliseconds minimumRetry{std::chrono::seconds(5)};
    bool honourRetryAfter = true;

    // The plain minute: a poll at once at start, then every interval whatever
    // the answers. What the fleet simulation compares against.
    static PollPolicy fixedMinute() {
        PollPolicy p;
        p.startSpread = std::chrono::milliseconds(0);
        p.catchUp = false;
        p.backOff = false;
        p.honourRetryAfter = false;
        return p;
    }
};

class PollSchedule {
public:
    enum class Outcome {
        answered,  // 2xx or 304: the server is there
        failed,    // no answer, 5xx or 429
        other,     // 401, 403 and other 4xx: the server is there but the poll was refused; cadence unchanged
    };
    struct Next {
        std::chrono::milliseconds delay;
    };

    PollSchedule(PollPolicy policy, std::shared_ptr<RandomSource> random);

    const PollPolicy& policy() const { return policy_; }
    int failures() const { return failures_; }

    std::chrono::milliseconds startDelay();
    std::chrono::milliseconds catchUpDelay();

    // After an answer: the wait before the next poll, or nullopt to keep the
    // regular tick armed when the poll went out. reachableAgain: this answer
    // ended a run of failures.
    struct Decision {
        std::optional<Next> next;
        // The wait the server asked for (Retry-After, honoured): no poll of any kind before it ends.
        std::optional<std::chrono::milliseconds> serverAsked;
        bool reachableAgain = false;
    };
    Decision after(Outcome outcome, std::optional<std::chrono::seconds> retryAfter);

private:
    std::chrono::milliseconds uniformUpTo(std::chrono::milliseconds limit);

    PollPolicy policy_;
    std::shared_ptr<RandomSource> random_;
    int failures_ = 0;
};

}  // namespace torvane
