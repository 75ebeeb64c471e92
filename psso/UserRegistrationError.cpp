/*
 * Builds the error value that carries a failed server exchange, with two wordings: a log
 * description fixed at construction, and a sign-in form text translated on each call. Errors come
 * from the four factories, since the constructor is private. A text made in another process goes
 * through localizedUserMessage, which recognises it by comparing it with the same English
 * constants userMessage uses. Both processes must therefore agree on the English wording, or the
 * text is shown untranslated.
 */
#include "psso/UserRegistrationError.h"

#include <algorithm>
#include <string_view>

#include "platform/Translation.h"

namespace torvane::psso {
namespace {

// xgettext:c-format
constexpr const char* serverMessage = trNoop("Torvane couldn't verify your credentials (HTTP %s). Try again later.");
constexpr const char* networkMessage =
    trNoop("Couldn't connect to Torvane. Check your network connection and try again.");
constexpr const char* internalFailureMessage = trNoop("Something went wrong. Try again later.");
constexpr const char* invalidCredentialsMessage = trNoop("Incorrect username or password. Try again.");

}  // namespace

UserRegistrationError::UserRegistrationError(Kind kind, long status, std::string text)
    : kind_(kind), status_(status), text_(std::move(text)) {
    // Built from text_, because the parameter text has already been moved from. Storing the result
    // lets what() return a pointer that stays valid as long as the object is unchanged.
    switch (kind_) {
        case Kind::server: description_ = "server(status: " + std::to_string(status_) + ")"; break;
        case Kind::network: description_ = "network(" + text_ + ")"; break;
        case Kind::internalFailure: description_ = "internalFailure(\"" + text_ + "\")"; break;
        case Kind::invalidCredentials: description_ = "invalidCredentials"; break;
    }
}

UserRegistrationError UserRegistrationError::server(long status) { return {Kind::server, status, {}}; }
UserRegistrationError UserRegistrationError::network(std::string transportError) {
    return {Kind::network, 0, std::move(transportError)};
}
UserRegistrationError UserRegistrationError::internalFailure(std::string text) {
    return {Kind::internalFailure, 0, std::move(text)};
}
UserRegistrationError UserRegistrationError::invalidCredentials() { return {Kind::invalidCredentials, 0, {}}; }

std::string UserRegistrationError::userMessage() const {
    switch (kind_) {
        case Kind::server: return trFormat(serverMessage, {std::to_string(status_)});
        case Kind::network: return tr(networkMessage);
        case Kind::internalFailure: return tr(internalFailureMessage);
        case Kind::invalidCredentials: return tr(invalidCredentialsMessage);
    }
    // Reached only if kind_ holds none of the four enumerators.
    return {};
}

std::string UserRegistrationError::localizedUserMessage(const std::string& sent) {
    for (const char* english : {networkMessage, internalFailureMessage, invalidCredentialsMessage}) {
        if (sent == english) return tr(english);
    }
    // The server text varies by status, so it is matched by what surrounds the placeholder: "...
    // (HTTP 503). Try again later." leaves "503".
    const std::string_view server(serverMessage);
    const auto placeholder = server.find("%s");
    const auto prefix = server.substr(0, placeholder);
    const auto suffix = server.substr(placeholder + 2);
    // Strictly longer means at least one character of status, and keeps prefix and suffix from
    // overlapping in a short text.
    if (sent.size() > prefix.size() + suffix.size() && sent.starts_with(prefix) && sent.ends_with(suffix)) {
        const std::string status = sent.substr(prefix.size(), sent.size() - prefix.size() - suffix.size());
        // Anything but one to three digits, such as "-1" or "1000", falls through and is returned
        // as it came.
        if (status.size() <= 3 &&
            std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return trFormat(serverMessage, {status});
        }
    }
    return sent;
}

}  // namespace torvane::psso
