#pragma once
// The extension's view inside the daemon. The sign-in form is on the
// client's screen; here it is a relay: the core adds a form, the daemon
// submits the credentials the client sent, and what the core shows on the
// form (an error) goes back to the client as the reply.
#include <functional>
#include <memory>

#include "psso/RegistrationForm.h"

namespace torvane::psso::daemon {

class RelayForm final : public RegistrationForm {
public:
    std::function<void(const std::string& message)> onShowError;

    void setBusy(bool) override {}
    void showError(const std::string& message) override {
        if (onShowError) onShowError(message);
    }
    void removeFromSuperview() override {}
    void focusUsernameField() override {}
};

class RelayView final : public ExtensionView {
public:
    // Called with each form the core adds, on the main thread.
    std::function<void(std::shared_ptr<RelayForm>)> onForm;

    void* nativeView() override { return nullptr; }
    std::shared_ptr<RegistrationForm> addRegistrationForm(const std::optional<std::string>&) override {
        auto form = std::make_shared<RelayForm>();
        if (onForm) onForm(form);
        return form;
    }
};

}  // namespace torvane::psso::daemon
