#pragma once
// The application as GTK sees it. "Active" means one of our windows has the
// focus; before any window exists, a launch counts as active unless the
// program was started in the background (at login, say).
#include <functional>

#include "platform/ApplicationState.h"

namespace torvane::gtk {

class GtkApplicationState final : public ApplicationState {
public:
    // quit: ends the application's main loop.
    GtkApplicationState(bool launchedInBackground, std::function<void()> quit)
        : launchedInBackground_(launchedInBackground), quit_(std::move(quit)) {}

    bool isActive() override;
    void terminate() override;
    // Nothing throttles a Linux process in the background: the handle only marks the span.
    std::unique_ptr<ProcessActivity> beginActivity(std::uint64_t options, const std::string& reason) override;

private:
    bool launchedInBackground_;
    std::function<void()> quit_;
};

}  // namespace torvane::gtk
