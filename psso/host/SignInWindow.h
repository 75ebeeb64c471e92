#pragma once
// The sign-in form on the user's own display, for torvane-psso register-user:
// the form (psso/gtk) in a window of the extension view's size; each
// submission goes to the daemon on a worker thread, so the window stays live
// while the server checks the password.
#include <functional>
#include <optional>
#include <string>

#include "psso/ipc/Protocol.h"

namespace torvane::psso::host {

enum class SignInOutcome { success, failed, cancelled };

struct SignInResult {
    SignInOutcome outcome = SignInOutcome::failed;
    std::string message;  // why it failed, when the daemon said
};

// Shows the window and runs until the registration ends. `submit` runs on a
// worker thread with the user name and the password (wiped afterwards) and
// returns the daemon's reply or nothing when the daemon could not be asked.
// Nothing when no display can be opened.
std::optional<SignInResult> runSignInWindow(
    std::function<std::optional<ipc::Reply>(const std::string& userName, const ipc::Secret& password)> submit);

}  // namespace torvane::psso::host
