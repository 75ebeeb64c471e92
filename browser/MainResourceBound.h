#pragma once
// The 60-second bound on a load's main resource, as the platform's request
// time-out has it: from the moment a load is asked for (or the web view starts
// one of its own) until the response is committed. The rest of the page
// (images, scripts, frames) is not bounded: a slow link that delivers the
// document and then fetches images is not cut off.
//
// WebKit reports the end of an older load after a new one was asked for; only
// events that follow the start of a load since the bound was armed count.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/MainLoop.h"

namespace torvane {

class MainResourceBound {
public:
    // `expired` runs on the main loop when the bound passes.
    MainResourceBound(std::shared_ptr<MainLoop> mainLoop, std::chrono::milliseconds limit,
                      std::function<void()> expired);

    // A load was asked for: the bound starts again.
    void requested();
    // The web view started a main-frame load (ours or the page's own).
    void started();
    // The main resource's response is committed, or the load failed or finished.
    void committed();
    void ended() { committed(); }
    // The load asked for will not happen (refused before it started).
    void cancel();

    bool isArmed() const { return armed_; }

private:
    void arm();

    std::shared_ptr<MainLoop> mainLoop_;
    std::chrono::milliseconds limit_;
    std::function<void()> expired_;
    std::unique_ptr<Timer> timer_;
    bool armed_ = false;
    bool startSeen_ = false;
};

}  // namespace torvane
