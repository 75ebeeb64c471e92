/*
 * Shows one toast in the notify child, reports a single result to the parent through the
 * handshake, and ends the process. Launching creates the toast, connects its callbacks, arms the
 * watchdog and presents it; the toast's outcome then leads to finish() for failures or exitChild()
 * for a normal close. The object must be held by a shared_ptr, because the callbacks reach it
 * through weak_from_this().
 */
#include "notify/ChildDelegate.h"

#include <unistd.h>

#include <cstdlib>

namespace torvane {

ChildDelegate::ChildDelegate(Url url, Handshake handshake, log::Logger logger, Environment environment)
    : url_(std::move(url)), handshake_(handshake), logger_(std::move(logger)), environment_(std::move(environment)) {}

ChildDelegate::~ChildDelegate() {
    if (watchdog_) watchdog_->cancel();
}

void ChildDelegate::applicationDidFinishLaunching() {
    if (environment_.hasScreens && !environment_.hasScreens()) {
        finish(ExitCode::noDisplay, "No display is attached.");
    }
    toast_ = environment_.makeToast(url_, logger_);
    // The delegate owns the toast, so a strong pointer in the toast's callbacks would keep both
    // alive for good.
    std::weak_ptr<ChildDelegate> weak = weak_from_this();
    toast_->onDisplayed = [weak] {
        if (auto self = weak.lock()) self->reportOnce(ExitCode::displayed, "Notification displayed.");
    };
    toast_->onFinish = [weak](const ToastOutcome& outcome) {
        if (auto self = weak.lock()) self->handleFinish(outcome);
    };
    armWatchdog();
    toast_->present();
}

void ChildDelegate::armWatchdog() {
    std::weak_ptr<ChildDelegate> weak = weak_from_this();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(environment_.watchdogLimit).count();
    auto fire = [weak, seconds] {
        if (auto self = weak.lock()) {
            self->finish(ExitCode::internalError, "Watchdog fired after " + std::to_string(seconds) + "s.");
        }
    };
    if (environment_.startWatchdog) {
        watchdog_ = environment_.startWatchdog(environment_.watchdogLimit, std::move(fire));
    } else {
        watchdog_ = std::make_unique<DelayedWork>(environment_.watchdogLimit, std::move(fire));
    }
}

// The first report wins, and the return value tells whether this call sent it. The lock covers
// only the flag, so a slow send doesn't hold up another caller.
bool ChildDelegate::reportOnce(ExitCode code, const std::string& message) {
    {
        std::lock_guard lock(reportLock_);
        if (didReport_) return false;
        didReport_ = true;
    }
    handshake_.send(code, message);
    return true;
}

// Does not return. If the toast was already reported as displayed, a later failure shows only in
// the log and the exit status.
void ChildDelegate::finish(ExitCode code, const std::string& message) {
    // Nothing is on the screen any more: a caller retrying at once when it
    // hears of the failure must not find the lock still held.
    if (environment_.releaseLock) environment_.releaseLock();
    reportOnce(code, message);
    logger_.notice("finished: " + message + " code=" + std::to_string(rawValue(code)));
    exitProcess(rawValue(code));
}

void ChildDelegate::exitChild(ExitCode code) {
    if (watchdog_) watchdog_->cancel();
    // Has an effect only if nothing was reported yet, so that the parent still gets its line.
    reportOnce(ExitCode::displayed, "Notification closed before it was displayed.");
    exitProcess(rawValue(code));
}

// The cases need no break, since finish() and exitChild() both end the process; a change that let
// either return would fall through into the next case.
void ChildDelegate::handleFinish(const ToastOutcome& outcome) {
    using Kind = ToastOutcome::Kind;
    switch (outcome.kind) {
        case Kind::primaryAction:
            logger_.notice("primary action" + (outcome.text ? " id=" + *outcome.text : std::string()));
            exitChild(ExitCode::displayed);
        case Kind::dismissed:
            logger_.notice("dismissed" + (outcome.text ? " reason=" + *outcome.text : std::string()));
            exitChild(ExitCode::displayed);
        case Kind::loadFailed: finish(ExitCode::loadFailed, "Page did not load: " + outcome.text.value_or(""));
        case Kind::httpError: finish(ExitCode::httpError, "Page returned HTTP " + std::to_string(outcome.status) + ".");
        case Kind::contentError: finish(ExitCode::httpError, outcome.text.value_or(""));
        case Kind::timedOut: logger_.notice("display timeout expired"); exitChild(ExitCode::displayed);
        case Kind::noDisplay: finish(ExitCode::noDisplay, "No display is attached.");
        case Kind::notDrawn: finish(ExitCode::noDisplay, "The notification could not be drawn on this display.");
    }
}

// The environment's own exit function goes first; should it return, _exit still ends the process.
void ChildDelegate::exitProcess(int status) {
    if (environment_.exitProcess) environment_.exitProcess(status);
    // The toolkit's threads may still run: leave without running destructors.
    ::_exit(status);
}

}  // namespace torvane
