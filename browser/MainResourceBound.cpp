/*
 * Keeps one timer and two flags: a request restarts the timer, a start marks the load as begun,
 * and only after that can a commit or an end stop it.
 */
#include "browser/MainResourceBound.h"

namespace torvane {

MainResourceBound::MainResourceBound(std::shared_ptr<MainLoop> mainLoop, std::chrono::milliseconds limit,
                                     std::function<void()> expired)
    : mainLoop_(std::move(mainLoop)), limit_(limit), expired_(std::move(expired)) {}

void MainResourceBound::arm() {
    armed_ = true;
    // The timer belongs to this object and is cancelled with it.
    timer_ = mainLoop_->schedule(limit_, [this] {
        armed_ = false;
        startSeen_ = false;
        if (expired_) expired_();
    });
}

void MainResourceBound::requested() {
    startSeen_ = false;
    arm();
}

void MainResourceBound::started() {
    // A start that follows a request keeps the running timer, so the limit counts from the
    // request.
    if (!armed_) arm();
    startSeen_ = true;
}

void MainResourceBound::committed() {
    // After requested() and then committed() the timer still runs; with started() between them it
    // stops.
    if (!armed_ || !startSeen_) return;
    armed_ = false;
    startSeen_ = false;
    timer_.reset();
}

void MainResourceBound::cancel() {
    armed_ = false;
    startSeen_ = false;
    timer_.reset();
}

}  // namespace torvane
