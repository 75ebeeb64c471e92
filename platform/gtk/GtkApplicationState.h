#pragma once
// The application as GTK sees it. "Active" means one of our windows has the
// focus; before any window exists, a launch counts as active unless the
// program was started in the background (at login, say).
#include "platform/ApplicationState.h"

namespace torvane::gtk {

class GtkApplicationState final : public ApplicationState {
public:
    explicit GtkApplicationState(bool launchedInBackground) : launchedInBackground_(launchedInBackground) {}

    bool isActive() override;
    void terminate() override;
    // Nothing throttles a Linux process in the background: the handle only marks the span.
    std::unique_ptr<ProcessActivity> beginActivity(std::uint64_t options, const std::string& reason) override;

private:
    bool launchedInBackground_;
};

}  // namespace torvane::gtk
