// User registration: save the user name the system gives, or ask for the
// identity provider's credentials in the sign-in form and have the server check
// them (nonce, then the signed login request at the token endpoint).
#include "assertion/PSSOLoginRequestBuilder.h"
#include "psso/AuthenticationViewController.h"
#include "psso/Endpoints.h"
#include "psso/FormEncoding.h"
#include "psso/KeyEncoding.h"
#include "psso/PlatformError.h"
#include "psso/SecretString.h"
#include "psso/ServerDocuments.h"
#include "psso/UserRegistrationError.h"

namespace torvane::psso {
namespace {

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null; both
// callers test it first.
std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Common shape of the nonce and token requests; each caller then adds its own restriction, a body
// limit or a redirect scope.
HttpRequest formPost(std::string url, std::string body) {
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = std::move(url);
    request.timeout = std::chrono::seconds(60);
    request.contentType = "application/x-www-form-urlencoded";
    request.body = std::move(body);
    return request;
}

}  // namespace

// Takes the first of three ways that applies: save a known user name, present the sign-in form, or
// tell the host that a user interface is required. The first and last call the completion before
// returning; the second hands it on, to be called by finishUserRegistration. The method value is
// only logged.
void AuthenticationViewController::beginUserRegistration(std::shared_ptr<LoginManager> loginManager,
                                                         std::optional<std::string> userName, long method,
                                                         unsigned long options, Completion completion) {
    const auto& log = extensionLog();
    bool hasUserName = userName && !userName->empty();
    log.notice("beginUserRegistration options=" + std::to_string(options) + " method=" + std::to_string(method) +
               " hasUserName=" + (hasUserName ? "true" : "false"));

    std::string name;
    // A name passed in wins over the saved one, and an empty one counts as none. If the saved name
    // is empty too, the interaction test below decides.
    if (hasUserName) {
        name = *userName;
    } else if (auto configuration = loginManager->userLoginConfiguration()) {
        name = configuration->loginUserName;
    }

    if (!name.empty()) {
        // Saving can throw, and a host waiting for the completion must hear of it, so the
        // exception ends here as failed.
        try {
            loginManager->saveUserLoginConfiguration(UserLoginConfiguration{name});
        } catch (const std::exception& e) {
            log.error(std::string("beginUserRegistration: saveUserLoginConfiguration failed: ") + e.what());
            completion(RegistrationResult::failed);
            return;
        }
        log.notice("beginUserRegistration: user login configuration saved");
        completion(RegistrationResult::success);
        return;
    }

    // A bit test, since options can be combined: 3 (interaction and repair) presents the form, 2
    // (repair alone) does not.
    if (options & RequestOptions::userInteractionEnabled) {
        log.notice("beginUserRegistration: no user name, presenting sign-in to verify IdP credentials");
        beginInteractiveUserRegistration(std::move(loginManager), std::move(completion));
        return;
    }

    log.notice("beginUserRegistration: no user name and interaction disabled, requesting UI");
    completion(RegistrationResult::userInterfaceRequired);
}

// Makes two trips through the main loop: one to store the completion and present the view, one to
// build the form when the presentation has reported back. The lambdas hold the controller weakly,
// so a queued step does not keep it alive.
void AuthenticationViewController::beginInteractiveUserRegistration(std::shared_ptr<LoginManager> loginManager,
                                                                    Completion completion) {
    std::weak_ptr<AuthenticationViewController> weak = weak_from_this();
    environment_.mainLoop->post([weak, loginManager, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // Replacing an earlier pending completion drops it uncalled.
        self->userRegistrationCompletion_ = std::move(completion);
        std::weak_ptr<MainLoop> weakLoop = self->environment_.mainLoop;
        // The interface promises no thread for this callback, so it does no work itself and posts
        // to the loop. It reaches the loop through weakLoop, without locking the controller
        // outside the main loop.
        loginManager->presentRegistrationViewController([weak, weakLoop, loginManager](std::exception_ptr error) {
            auto loop = weakLoop.lock();
            if (!loop) return;
            loop->post([weak, loginManager, error] {
                auto owner = weak.lock();
                if (!owner) return;
                if (error) {
                    extensionLog().error("beginUserRegistration: presentRegistrationViewController failed: " +
                                         descriptionOf(error));
                    owner->finishUserRegistration(RegistrationResult::failed);
                    return;
                }
                owner->showRegistrationForm(loginManager);
            });
        });
    });
}

// Replaces a form that is still up and wires the new one to this controller. A saved login
// configuration supplies the initial user name.
void AuthenticationViewController::showRegistrationForm(std::shared_ptr<LoginManager> loginManager) {
    discardRegistrationForm();
    std::optional<std::string> initialUserName;
    if (auto configuration = loginManager->userLoginConfiguration()) initialUserName = configuration->loginUserName;
    if (!environment_.view) return;
    auto form = environment_.view->addRegistrationForm(initialUserName);
    std::weak_ptr<AuthenticationViewController> weak = weak_from_this();
    // The controller keeps the form and the form keeps these callbacks, so a strong pointer here
    // would make a cycle that frees neither.
    form->onSubmit = [weak, loginManager](const std::string& username, const std::string& password) {
        if (auto self = weak.lock()) self->verifyAndRegister(username, password, loginManager);
    };
    // RegistrationResult has no value for cancellation, so it is reported as failed.
    form->onCancel = [weak] {
        extensionLog().notice("beginUserRegistration: user cancelled sign-in");
        if (auto self = weak.lock()) self->finishUserRegistration(RegistrationResult::failed);
    };
    registrationForm_ = form;
    form->focusUsernameField();
}

// Runs one sign-in attempt. Success saves the user name and finishes the registration; failure
// leaves the form up with a message and the completion still pending, so the user can try again.
void AuthenticationViewController::verifyAndRegister(const std::string& username, const std::string& password,
                                                     std::shared_ptr<LoginManager> loginManager) {
    if (registrationForm_) registrationForm_->setBusy(true);
    // An earlier attempt may still be waiting for an answer. Its own completion then finds its
    // task cancelled and returns before touching the form that the new attempt has marked busy.
    if (verificationTask_) verificationTask_->cancel();
    auto task = std::make_shared<Task>();
    verificationTask_ = task;

    // A strong pointer, unlike in the form's callbacks: the controller has to live until the
    // requests have answered.
    auto self = shared_from_this();
    verifyIdPCredentials(
        username, password, loginManager, task, [self, task, username, loginManager](std::exception_ptr error) {
            const auto& log = extensionLog();
            if (!error) {
                try {
                    // Checked again right before the save, so that an attempt cancelled meanwhile
                    // stores nothing. A failed save joins the error path below.
                    resumeOrThrow(task);
                    loginManager->saveUserLoginConfiguration(UserLoginConfiguration{username});
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (!error) {
                log.notice("beginUserRegistration: credentials verified, user login configuration saved");
                self->finishUserRegistration(RegistrationResult::success);
                return;
            }
            // The flag decides, not the type of the error, so a cancelled attempt shows no message
            // even if it failed for another reason.
            if (task->cancelled) {
                log.notice("beginUserRegistration: credential verification cancelled");
                return;
            }
            // Default for errors of other types, such as a PlatformError from the save; a
            // UserRegistrationError replaces it below and keeps its own message for the user.
            auto failure = UserRegistrationError::internalFailure(descriptionOf(error));
            try {
                std::rethrow_exception(error);
            } catch (const UserRegistrationError& e) {
                failure = e;
            } catch (...) {}
            log.error("beginUserRegistration: credential verification failed: " + failure.description());
            if (self->registrationForm_) {
                self->registrationForm_->setBusy(false);
                self->registrationForm_->showError(failure.userMessage());
            }
        });
}

// Chains the key set, the nonce and the token request, each started in the callback of the one
// before. An error at one step goes straight to the completion and starts nothing further; null
// means a 2xx answer from the token endpoint. A missing base URL or device key is reported before
// this call returns, with no request sent.
void AuthenticationViewController::verifyIdPCredentials(const std::string& username, const std::string& password,
                                                        std::shared_ptr<LoginManager> loginManager,
                                                        std::shared_ptr<Task> task,
                                                        std::function<void(std::exception_ptr)> completion) {
    // Carries the inputs across the callbacks, where the caller's references may no longer be
    // valid. It is shared because std::function needs a copyable callback, while SecretString can
    // be neither copied nor moved.
    struct Check {
        std::string username, clientID;
        SecretString password;
        Url baseURL;
        assertion::EVPPKeyPtr signing{nullptr, &EVP_PKEY_free};
        assertion::EVPPKeyPtr encryption{nullptr, &EVP_PKEY_free};
        std::string signingKeyID;
        assertion::EVPPKeyPtr serverKey{nullptr, &EVP_PKEY_free};
    };
    auto check = std::make_shared<Check>();
    try {
        auto baseURL = torvaneBaseURL(loginManager->extensionData());
        if (!baseURL)
            throw UserRegistrationError::internalFailure("missing or non-HTTPS BaseURL in profile ExtensionData");
        check->baseURL = *baseURL;
        check->signing = loginManager->copyKey(KeyType::sharedDeviceSigning);
        check->encryption = loginManager->copyKey(KeyType::sharedDeviceEncryption);
        if (!check->signing || !check->encryption) {
            throw UserRegistrationError::internalFailure("shared device keys unavailable");
        }
        // Computed now, because the signing key itself is moved into the builder later.
        check->signingKeyID = keyID(check->signing.get());
        if (check->signingKeyID.empty()) throw UserRegistrationError::internalFailure("signing key export failed");
    } catch (...) {
        completion(std::current_exception());
        return;
    }
    check->username = username;
    // Copied only after the local checks, so the early exit above leaves no second password
    // behind.
    check->password.assign(password);
    check->clientID = environment_.bundleIdentifier;

    auto self = shared_from_this();
    fetchLoginRequestEncryptionKey(
        pssoEndpointURL(check->baseURL, "jwks"), task,
        [self, check, task, completion](Async<assertion::EVPPKeyPtr> key) {
            try {
                check->serverKey = std::move(key).get();
            } catch (...) {
                completion(std::current_exception());
                return;
            }
            self->fetchRequestNonce(
                pssoEndpointURL(check->baseURL, "nonce"), task,
                [self, check, task, completion](Async<std::string> nonce) {
                    std::string loginRequest;
                    try {
                        std::string requestNonce = std::move(nonce).get();
                        try {
                            // The keys move into the builder, which leaves the check without them,
                            // so this step can run only once per check.
                            assertion::PSSOLoginRequestBuilder builder(
                                check->clientID, std::move(check->signing), check->signingKeyID,
                                std::move(check->encryption), std::move(check->serverKey));
                            loginRequest = builder.build(check->username, check->password.text(), requestNonce);
                        } catch (const assertion::PSSOLoginRequestError& e) {
                            throw UserRegistrationError::internalFailure(std::string("build login request: ") +
                                                                         e.what());
                        }
                    } catch (...) {
                        completion(std::current_exception());
                        return;
                    }
                    // The password is not needed any more (it is wiped on the other paths when the check goes).
                    check->password.wipe();
                    self->postTokenRequest(loginRequest, pssoEndpointURL(check->baseURL, "token"), task,
                                           [completion](Async<long> status) {
                                               std::exception_ptr error;
                                               try {
                                                   long code = std::move(status).get();
                                                   // Has to precede the range test, which would report
                                                   // 401 as a plain server error. So 401 gives invalid
                                                   // credentials, 403 gives server(403) and 204 leaves
                                                   // error null.
                                                   if (code == 401) throw UserRegistrationError::invalidCredentials();
                                                   if (code < 200 || code > 299)
                                                       throw UserRegistrationError::server(code);
                                               } catch (...) {
                                                   error = std::current_exception();
                                               }
                                               completion(error);
                                           });
                });
        });
}

// Posts the fixed challenge request and hands over the nonce as text, or the failure. As in the
// key fetch, the completion runs outside the try.
void AuthenticationViewController::fetchRequestNonce(const std::string& nonceURL, std::shared_ptr<Task> task,
                                                     std::function<void(Async<std::string>)> completion) {
    HttpRequest request = formPost(nonceURL, "grant_type=srv_challenge");
    request.maximumBodyBytes = serverDocumentLimits.maximumBytes;
    send(std::move(request), [task, completion = std::move(completion)](HttpResult result) {
        completion([&]() -> Async<std::string> {
            try {
                resumeOrThrow(task);
                const auto& log = extensionLog();
                if (auto* failure = std::get_if<HttpTransportError>(&result)) {
                    // Sorted out before the general case, since an oversized answer counts as a
                    // refused document and not as a network failure.
                    if (failure->kind == HttpTransportError::Kind::bodyTooLarge) {
                        throw UserRegistrationError::internalFailure(refusalText("nonce", DocumentRefusal::tooLarge));
                    }
                    log.error("fetchRequestNonce: request failed: " + failure->description);
                    throw UserRegistrationError::network(failure->description);
                }
                const auto& response = std::get<HttpResponse>(result);
                if (response.status < 200 || response.status > 299) {
                    log.error("fetchRequestNonce: HTTP " + std::to_string(response.status));
                    throw UserRegistrationError::server(response.status);
                }
                auto read = NonceResponse::read(response.body.value_or(std::string()));
                if (auto* refusal = std::get_if<DocumentRefusal>(&read)) {
                    throw UserRegistrationError::internalFailure(refusalText("nonce", *refusal));
                }
                auto& decoded = std::get<NonceResponse>(read);
                // An empty string passes the reader, so it is caught here and refused with the
                // same text as a wrong shape.
                if (decoded.nonce.empty()) {
                    throw UserRegistrationError::internalFailure(refusalText("nonce", DocumentRefusal::undecodable));
                }
                return std::move(decoded.nonce);
            } catch (...) {
                return Async<std::string>::failure();
            }
        }());
    });
}

// Sends the login request and hands over just the HTTP status. A 4xx or 5xx is not a failure here,
// as the caller decides what it means, and the answer's body is not read.
void AuthenticationViewController::postTokenRequest(const std::string& assertion, const std::string& tokenURL,
                                                    std::shared_ptr<Task> task,
                                                    std::function<void(Async<long>)> completion) {
    // The encoder keeps the value in one piece: a "+" in it becomes %2B instead of reading as a
    // space.
    HttpRequest request = formPost(tokenURL, formURLEncodedBody({{"assertion", assertion}}));
    // The login request goes to the server's own origin only.
    request.redirectScope = HttpRequest::RedirectScope::sameOrigin;
    send(std::move(request), [task, completion = std::move(completion)](HttpResult result) {
        completion([&]() -> Async<long> {
            try {
                resumeOrThrow(task);
                const auto& log = extensionLog();
                if (auto* failure = std::get_if<HttpTransportError>(&result)) {
                    // The refused origin is named only in the log, not in the error passed on.
                    if (failure->kind == HttpTransportError::Kind::redirectRefused) {
                        log.error("postTokenRequest: refused a redirect to another origin: " + failure->refusedOrigin);
                        throw UserRegistrationError::internalFailure("token: redirect to another origin refused");
                    }
                    log.error("postTokenRequest: request failed: " + failure->description);
                    throw UserRegistrationError::network(failure->description);
                }
                long status = std::get<HttpResponse>(result).status;
                log.notice("postTokenRequest: HTTP " + std::to_string(status));
                return status;
            } catch (...) {
                return Async<long>::failure();
            }
        }());
    });
}

// Ends the registration, whatever the outcome. The completion is taken out before the cleanup and
// called last, so one that starts a new registration does not have that registration cleaned away
// behind it. With no completion pending, only the cleanup and the log entry happen.
void AuthenticationViewController::finishUserRegistration(RegistrationResult result) {
    auto completion = std::move(userRegistrationCompletion_);
    abandonUserRegistration();
    extensionLog().notice("beginUserRegistration: completing with " + std::to_string(static_cast<long>(result)));
    if (completion) completion(result);
}

}  // namespace torvane::psso
