#pragma once
// Errors of the extension's server exchanges, each with the text the sign-in
// form shows. Thrown like every other error of the extension.
#include <stdexcept>
#include <string>

namespace torvane::psso {

class UserRegistrationError : public std::exception {
public:
    enum class Kind { server, network, internalFailure, invalidCredentials };

    static UserRegistrationError server(long status);
    static UserRegistrationError network(std::string transportError);
    static UserRegistrationError internalFailure(std::string text);
    static UserRegistrationError invalidCredentials();

    Kind kind() const noexcept { return kind_; }
    long status() const noexcept { return status_; }
    // The payload of network and internalFailure; never shown to the user.
    const std::string& text() const noexcept { return text_; }

    // The text for the sign-in form, in this process's language.
    std::string userMessage() const;
    // A userMessage() that came from another process (the daemon, which words
    // it in English), in this process's language; any other text unchanged.
    static std::string localizedUserMessage(const std::string& sent);
    // For log lines: the case and its payload.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    UserRegistrationError(Kind kind, long status, std::string text);
    Kind kind_;
    long status_ = 0;
    std::string text_;
    std::string description_;
};

}  // namespace torvane::psso
