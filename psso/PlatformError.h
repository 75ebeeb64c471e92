#pragma once
// An error of a platform operation: a domain and a code, as the system reports
// them (the login configuration's "TorvanePSSO" errors, a failed save).
#include <stdexcept>
#include <string>

namespace torvane::psso {

class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string domain, long code)
        : std::runtime_error("The operation couldn't be completed. (" + domain + " error " + std::to_string(code) +
                             ".)"),
          domain_(std::move(domain)),
          code_(code) {}
    PlatformError(std::string domain, long code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }

private:
    std::string domain_;
    long code_;
};

// A cancelled task noticed at its next suspension point.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("CancellationError()") {}
};

}  // namespace torvane::psso
