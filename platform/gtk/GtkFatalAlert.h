#pragma once
// The fatal alert as a modal GTK message dialog with one "Quit" button.
#include "platform/FatalAlert.h"

namespace torvane::gtk {

class GtkFatalAlert final : public FatalAlert {
public:
    void show(const std::string& title, const std::string& message, const std::string& englishMessage) override;
};

}  // namespace torvane::gtk
