/*
 * Stands between the core and both its HTTP client and its log sink, passes requests and records
 * on, and notes two facts on the way. send and write fill one shared record under the mutex, clear
 * empties it before an attempt, and last returns a copy.
 */
#include "psso/daemon/ExchangeRecorder.h"

namespace torvane::psso::daemon {
namespace {

// The steps of the device registration that log its failures.
bool isDeviceFlowLine(const std::string& message) {
    for (const char* prefix : {"beginDeviceRegistration", "applyLoginConfiguration", "loginRequestEncryptionKey",
                               "postDeviceRegistration", "copyKey", "resetDeviceKeys"}) {
        if (message.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

void ExchangeRecorder::clear() {
    std::lock_guard lock(mutex_);
    last_ = {};
}

ExchangeRecorder::Exchange ExchangeRecorder::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void ExchangeRecorder::send(HttpRequest request, std::function<void(HttpResult)> completion) {
    bool registration = request.url.ends_with("/api/mdm/apple/psso/registration");
    http_->send(std::move(request), [this, registration, completion = std::move(completion)](HttpResult result) {
        if (registration) {
            std::lock_guard lock(mutex_);
            if (auto* response = std::get_if<HttpResponse>(&result)) {
                last_.httpStatus = response->status;
            } else {
                // A transport error has no status; the reset keeps an earlier answer's status from
                // standing for this one.
                last_.httpStatus.reset();
            }
        }
        // Called after the lock is released, so the completion may itself call last() without a
        // deadlock.
        completion(std::move(result));
    });
}

void ExchangeRecorder::write(const log::Record& record) {
    if (record.level == log::Level::Error && isDeviceFlowLine(record.message)) {
        std::lock_guard lock(mutex_);
        last_.lastError = record.message;
    }
    if (sink_) sink_->write(record);
}

}  // namespace torvane::psso::daemon
