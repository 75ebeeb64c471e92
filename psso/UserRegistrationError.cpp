#include "psso/UserRegistrationError.h"

namespace torvane::psso {

UserRegistrationError::UserRegistrationError(Kind kind, long status, std::string text)
    : kind_(kind), status_(status), text_(std::move(text)) {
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
        case Kind::server:
            return "Torvane couldn't verify your credentials (HTTP " + std::to_string(status_) + "). Try again later.";
        case Kind::network: return "Couldn't connect to Torvane. Check your network connection and try again.";
        case Kind::internalFailure: return "Something went wrong. Try again later.";
        case Kind::invalidCredentials: return "Incorrect username or password. Try again.";
    }
    return {};
}

}  // namespace torvane::psso
