/*
 * Answers the requests that need no registration flow and holds the plumbing the flows share: the
 * logger, the cancellation check, the HTTP send and the teardown. send() hands a request to the
 * HTTP client and brings its result back to the main loop. The registration callbacks post their
 * teardown to the same loop, and cancelling a registration flags the running task before the form
 * is removed.
 */
#include "psso/AuthenticationViewController.h"

#include "BuildConfig.h"
#include "psso/PlatformError.h"

namespace torvane::psso {

const log::Logger& extensionLog() {
    static const log::Logger logger(std::string(build::AppIdentifier) + ".pssoextension", "psso");
    return logger;
}

std::string extensionBundleIdentifier() { return std::string(build::AppIdentifier) + ".pssoextension"; }

void resumeOrThrow(const std::shared_ptr<Task>& task) {
    // A null task counts as not cancelled.
    if (task && task->cancelled) throw CancellationError();
}

std::shared_ptr<AuthenticationViewController> AuthenticationViewController::create(Environment environment) {
    // The constructor is private, which rules out make_shared; shared ownership is what
    // weak_from_this() and shared_from_this() rely on.
    return std::shared_ptr<AuthenticationViewController>(new AuthenticationViewController(std::move(environment)));
}

AuthenticationViewController::AuthenticationViewController(Environment environment)
    : environment_(std::move(environment)) {}

void AuthenticationViewController::send(HttpRequest request, std::function<void(HttpResult)> completion) {
    // The completion runs on the client's thread; the flows continue on the main loop.
    std::weak_ptr<MainLoop> weakLoop = environment_.mainLoop;
    // Replaces whatever deadline the caller had set.
    request.deadline = environment_.exchangeDeadline;
    environment_.http->send(
        std::move(request), [weakLoop, completion = std::move(completion)](HttpResult result) mutable {
            // If the main loop is gone by now, the result is dropped and the completion never
            // runs.
            if (auto loop = weakLoop.lock()) {
                loop->post([completion = std::move(completion), result = std::move(result)]() mutable {
                    completion(std::move(result));
                });
            }
        });
}

long AuthenticationViewController::protocolVersion() const { return platformSSOProtocolVersion2; }

unsigned long AuthenticationViewController::supportedGrantTypes() const { return SupportedGrantTypes::password; }

void AuthenticationViewController::beginAuthorization(std::shared_ptr<AuthorizationRequest> request) {
    pendingRequest_ = std::move(request);
    // Answered at once with no headers; the pointer stays set until the next begin or
    // cancelAuthorization().
    if (pendingRequest_) pendingRequest_->completeWithHTTPAuthorizationHeaders({});
}

void AuthenticationViewController::cancelAuthorization(std::shared_ptr<AuthorizationRequest> request) {
    if (request) request->cancel();
    pendingRequest_.reset();
}

void* AuthenticationViewController::view() { return environment_.view ? environment_.view->nativeView() : nullptr; }

void AuthenticationViewController::registrationDidComplete() {
    extensionLog().notice("registrationDidComplete");
    std::weak_ptr<AuthenticationViewController> weak = weak_from_this();
    environment_.mainLoop->post([weak] {
        // The weak pointer keeps a queued teardown from extending the controller's life.
        if (auto self = weak.lock()) self->discardRegistrationForm();
    });
}

void AuthenticationViewController::registrationDidCancel() {
    extensionLog().notice("registrationDidCancel");
    std::weak_ptr<AuthenticationViewController> weak = weak_from_this();
    environment_.mainLoop->post([weak] {
        if (auto self = weak.lock()) self->abandonUserRegistration();
    });
}

void AuthenticationViewController::discardRegistrationForm() {
    if (registrationForm_) registrationForm_->removeFromSuperview();
    registrationForm_.reset();
}

void AuthenticationViewController::abandonUserRegistration() {
    if (verificationTask_) {
        // This only sets a flag; a flow sharing the task sees it at its next resumeOrThrow().
        verificationTask_->cancel();
        verificationTask_.reset();
    }
    // Released without being called, so no result is reported from here.
    userRegistrationCompletion_ = nullptr;
    discardRegistrationForm();
}

}  // namespace torvane::psso
