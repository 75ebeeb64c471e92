#pragma once

#include <stdexcept>
#include <string>

namespace torvane::assertion {

// Failure of the login-request builder. It carries only its message: callers put it
// into their own texts, so what() is the message and nothing else.
class PSSOLoginRequestError : public std::runtime_error {
public:
    enum class Kind {
        keyExport,
        signing,
        encoding,
    };

    PSSOLoginRequestError(Kind kind, const std::string& message);

    Kind kind() const noexcept { return kind_; }
    std::string message() const { return what(); }

private:
    Kind kind_;
};

}  // namespace torvane::assertion
