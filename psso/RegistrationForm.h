#pragma once
// The sign-in form and the extension's view as the controller sees them; the
// toolkit builds them (psso/gtk/).
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace torvane::psso {

class RegistrationForm {
public:
    virtual ~RegistrationForm() = default;
    // Set by the owner; called on the main thread.
    std::function<void(const std::string& username, const std::string& password)> onSubmit;
    std::function<void()> onCancel;

    virtual void setBusy(bool busy) = 0;
    virtual void showError(const std::string& message) = 0;
    virtual void removeFromSuperview() = 0;
    // Makes the user name field first responder when the form is in a window.
    virtual void focusUsernameField() = 0;
};

class ExtensionView {
public:
    virtual ~ExtensionView() = default;
    static constexpr int formWidth = 480;
    static constexpr int formHeight = 300;

    // The toolkit's view (built on first call), formWidth x formHeight.
    virtual void* nativeView() = 0;
    // A new form filling the view, edge to edge.
    virtual std::shared_ptr<RegistrationForm> addRegistrationForm(
        const std::optional<std::string>& initialUserName) = 0;
};

}  // namespace torvane::psso
