#pragma once
// What the notify child needs of a toast: start it, and hear when it became
// visible and how it ended. The toast window implements it; tests drive a stand-in.
#include <functional>

#include "toast/ToastOutcome.h"

namespace torvane {

class ToastPresenter {
public:
    virtual ~ToastPresenter() = default;

    std::function<void()> onDisplayed;
    std::function<void(ToastOutcome)> onFinish;

    virtual void present() = 0;
};

}  // namespace torvane
