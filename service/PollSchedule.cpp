/*
 * Computes delays for the poller and keeps one piece of state, the number of failures in a row. It
 * sets no timers and has no lock, so calls must come from one thread at a time.
 */
#include "service/PollSchedule.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace torvane {

using std::chrono::milliseconds;

PollSchedule::PollSchedule(PollPolicy policy, std::shared_ptr<RandomSource> random)
    : policy_(policy), random_(std::move(random)) {}

// The result stays within 0 and limit even if the random source strays outside 0 to 1.
milliseconds PollSchedule::uniformUpTo(milliseconds limit) {
    if (limit <= milliseconds::zero()) return milliseconds::zero();
    double u = std::clamp(random_->unit(), 0.0, 1.0);
    return std::min(limit,
                    milliseconds(static_cast<milliseconds::rep>(std::floor(u * static_cast<double>(limit.count())))));
}

milliseconds PollSchedule::startDelay() { return uniformUpTo(policy_.startSpread); }

milliseconds PollSchedule::catchUpDelay() { return uniformUpTo(policy_.catchUpSpread); }

PollSchedule::Decision PollSchedule::after(Outcome outcome, std::optional<std::chrono::seconds> retryAfter) {
    Decision decision;
    if (outcome == Outcome::answered) {
        decision.reachableAgain = failures_ > 0;
        failures_ = 0;
        return decision;
    }
    if (outcome == Outcome::other) return decision;

    ++failures_;
    std::optional<Next> next;
    if (policy_.backOff) {
        // interval * 2^failures, computed without overflowing for long outages.
        milliseconds window = policy_.backOffCap;
        // With an interval of 60 s the window is 120 s after one failure and 240 s after two,
        // until the cap takes over.
        if (failures_ < 20) window = std::min(window, policy_.interval * (std::int64_t{1} << failures_));
        // The draw can be as low as zero, so minimumRetry sets the floor.
        next = Next{std::max(policy_.minimumRetry, uniformUpTo(window))};
    }
    if (policy_.honourRetryAfter && retryAfter) {
        milliseconds asked = *retryAfter;
        decision.serverAsked = asked;
        // The longer wait wins, so back-off never undercuts the server's request.
        if (!next || asked > next->delay) next = Next{asked};
    }
    decision.next = next;
    return decision;
}

}  // namespace torvane
