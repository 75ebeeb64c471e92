#pragma once
// The sign-in form in GTK 3: user name, password, an error line, a spinner, and
// Cancel / Sign in. Return submits and Escape cancels wherever the focus is in
// the window (they are the buttons' key equivalents); both do nothing while busy.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "psso/RegistrationForm.h"

namespace torvane::psso::gtk {

class RegistrationFormView final : public RegistrationForm, public std::enable_shared_from_this<RegistrationFormView> {
public:
    // Owned through a shared_ptr: it stays alive while it calls its owner back.
    explicit RegistrationFormView(const std::optional<std::string>& initialUserName);
    ~RegistrationFormView() override;
    RegistrationFormView(const RegistrationFormView&) = delete;
    RegistrationFormView& operator=(const RegistrationFormView&) = delete;

    // RegistrationForm
    void setBusy(bool busy) override;
    void showError(const std::string& message) override;
    void removeFromSuperview() override;
    void focusUsernameField() override;

    void submit();
    void cancel();

    GtkWidget* widget() const { return root_; }
    GtkWidget* usernameField() const { return usernameField_; }
    GtkWidget* passwordField() const { return passwordField_; }
    GtkWidget* errorLabel() const { return errorLabel_; }
    GtkWidget* spinner() const { return spinner_; }
    GtkWidget* signInButton() const { return signInButton_; }
    GtkWidget* cancelButton() const { return cancelButton_; }
    bool isBusy() const { return isBusy_; }

private:
    bool isInWindow() const;
    void watchWindowKeys();
    static gboolean onWindowKey(GtkWidget* window, GdkEventKey* event, gpointer self);

    GtkWidget* root_ = nullptr;  // the form: owned by this object (a sunk reference)
    GtkWidget* usernameField_ = nullptr;
    GtkWidget* passwordField_ = nullptr;
    GtkWidget* errorLabel_ = nullptr;
    GtkWidget* spinner_ = nullptr;
    GtkWidget* signInButton_ = nullptr;
    GtkWidget* cancelButton_ = nullptr;
    bool isBusy_ = false;
    GtkWidget* watchedWindow_ = nullptr;
    gulong keyHandler_ = 0;
};

// Trims white space and line breaks (Unicode) from both ends of UTF-8 text.
std::string trimmedWhitespaceAndNewlines(const std::string& text);

}  // namespace torvane::psso::gtk
