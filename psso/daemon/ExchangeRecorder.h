#pragma once
// What the daemon remembers of the device registration's server exchange for
// status: the registration POST's HTTP status or transport error (from the
// HTTP client it hands the core) and the device flow's last error line (from
// the log). Thread-safe: the HTTP client completes on its own thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "platform/Log.h"

namespace torvane::psso::daemon {

class ExchangeRecorder final : public HttpClient, public log::Sink {
public:
    ExchangeRecorder(std::shared_ptr<HttpClient> http, std::shared_ptr<log::Sink> sink)
        : http_(std::move(http)), sink_(std::move(sink)) {}

    struct Exchange {
        std::optional<long> httpStatus;
        std::optional<std::string> lastError;
    };
    // Forgets the last exchange (at the start of a device registration).
    void clear();
    Exchange last() const;

    void send(HttpRequest request, std::function<void(HttpResult)> completion) override;
    void write(const log::Record& record) override;

private:
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<log::Sink> sink_;
    mutable std::mutex mutex_;
    Exchange last_;
};

}  // namespace torvane::psso::daemon
