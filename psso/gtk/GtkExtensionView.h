#pragma once
// The extension's view in GTK 3: a plain 480 x 300 box that the sign-in form fills.
#include <gtk/gtk.h>

#include "psso/RegistrationForm.h"

namespace torvane::psso::gtk {

class GtkExtensionView final : public ExtensionView {
public:
    GtkExtensionView() = default;
    ~GtkExtensionView() override;
    GtkExtensionView(const GtkExtensionView&) = delete;
    GtkExtensionView& operator=(const GtkExtensionView&) = delete;

    void* nativeView() override;
    std::shared_ptr<RegistrationForm> addRegistrationForm(const std::optional<std::string>& initialUserName) override;

private:
    GtkWidget* view_ = nullptr;  // a sunk reference of our own
};

}  // namespace torvane::psso::gtk
