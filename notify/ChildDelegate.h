#pragma once
// Runs one toast in the notify child and turns its events into exactly one
// handshake report and the process's exit status.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "notify/ExitCode.h"
#include "notify/Handshake.h"
#include "platform/DelayedWork.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "toast/ToastLimits.h"
#include "toast/ToastPresenter.h"

namespace torvane {

class ChildDelegate : public std::enable_shared_from_this<ChildDelegate> {
public:
    // What the child takes from the desktop.
    struct Environment {
        std::function<bool()> hasScreens;
        std::function<std::shared_ptr<ToastPresenter>(const Url&, const log::Logger&)> makeToast;
        // Ends the process; never returns.
        std::function<void(int status)> exitProcess;
        // Gives up the notification lock (before a failure is reported).
        std::function<void()> releaseLock;
        std::chrono::milliseconds watchdogLimit = ToastLimits::watchdogLimit;
        // Runs the work once after the delay, on a thread of its own so that a
        // stuck main loop cannot hold it back; cancelled by dropping the timer.
        // Unset: platform/DelayedWork. Tests pass a clock of their own.
        std::function<std::unique_ptr<Timer>(std::chrono::milliseconds, std::function<void()>)> startWatchdog;
    };

    ChildDelegate(Url url, Handshake handshake, log::Logger logger, Environment environment);
    ~ChildDelegate();

    void applicationDidFinishLaunching();

    [[noreturn]] void finish(ExitCode code, const std::string& message);
    [[noreturn]] void exitChild(ExitCode code);
    void handleFinish(const ToastOutcome& outcome);

    // Writes the report unless one was already written; true when this call wrote it.
    bool reportOnce(ExitCode code, const std::string& message);

private:
    void armWatchdog();
    [[noreturn]] void exitProcess(int status);

    Url url_;
    Handshake handshake_;
    log::Logger logger_;
    Environment environment_;
    std::shared_ptr<ToastPresenter> toast_;
    std::unique_ptr<Timer> watchdog_;
    std::mutex reportLock_;
    bool didReport_ = false;
};

}  // namespace torvane
