// Login configuration: the server's endpoints and its encryption key from the
// published key set, saved through the login manager.
#include "psso/AuthenticationViewController.h"
#include "psso/Endpoints.h"
#include "psso/PlatformError.h"
#include "psso/ServerDocuments.h"
#include "psso/UserRegistrationError.h"

namespace torvane::psso {

// Fills in the configuration from the profile's base URL, fetches the server's encryption key and
// only then saves, so nothing is saved without a key. The completion gets null after a save,
// PlatformError -1 for an unusable base URL, -2 when no key could be loaded, or the exception the
// save threw.
void AuthenticationViewController::applyLoginConfiguration(std::shared_ptr<LoginManager> loginManager,
                                                           std::function<void(std::exception_ptr)> completion) {
    auto baseURL = torvaneBaseURL(loginManager->extensionData());
    if (!baseURL || !baseURL->host()) {
        extensionLog().error("applyLoginConfiguration: missing or non-HTTPS BaseURL in profile ExtensionData");
        completion(std::make_exception_ptr(PlatformError("TorvanePSSO", -1)));
        return;
    }
    // Held by shared pointer because std::function needs a copyable callback, and the callback
    // still has to put the key into this same object.
    auto configuration = std::make_shared<LoginConfiguration>();
    configuration->clientID = environment_.bundleIdentifier;
    configuration->issuer = *baseURL->host();
    configuration->audience = *baseURL->host();
    configuration->tokenEndpointURL = pssoEndpointURL(*baseURL, "token");
    configuration->jwksEndpointURL = pssoEndpointURL(*baseURL, "jwks");
    configuration->nonceEndpointURL = pssoEndpointURL(*baseURL, "nonce");
    configuration->keyEndpointURL = configuration->tokenEndpointURL;
    // Set before the key fetch, so that it stays set when the fetch fails.
    registrationEndpointURL_ = pssoEndpointURL(*baseURL, "registration");

    loginRequestEncryptionKey(
        configuration->jwksEndpointURL, [loginManager, configuration, completion](assertion::EVPPKeyPtr key) {
            if (!key) {
                extensionLog().error("applyLoginConfiguration: failed to load login request encryption key");
                completion(std::make_exception_ptr(PlatformError("TorvanePSSO", -2)));
                return;
            }
            configuration->loginRequestEncryptionPublicKey = std::move(key);
            // Only the save is inside the try: an exception from the completion itself must not
            // lead to a second call of it.
            try {
                loginManager->saveLoginConfiguration(*configuration);
            } catch (...) {
                completion(std::current_exception());
                return;
            }
            completion(nullptr);
        });
}

void AuthenticationViewController::loginRequestEncryptionKey(const std::string& jwksURL,
                                                             std::function<void(assertion::EVPPKeyPtr)> completion) {
    // Runs without a task, so a new form submission does not cancel it. The failure's text goes to
    // the log and the caller sees just a null key.
    fetchLoginRequestEncryptionKey(jwksURL, nullptr, [completion](Async<assertion::EVPPKeyPtr> result) {
        auto key = assertion::adoptKey(nullptr);
        try {
            key = std::move(result).get();
        } catch (const std::exception& e) {
            extensionLog().error(std::string("loginRequestEncryptionKey: ") + e.what());
        }
        completion(std::move(key));
    });
}

// Gets the key set and hands over the first key in it that can be used for encryption. The login
// configuration and the credential check both come through here; the latter passes its task.
void AuthenticationViewController::fetchLoginRequestEncryptionKey(
    const std::string& jwksURL, std::shared_ptr<Task> task,
    std::function<void(Async<assertion::EVPPKeyPtr>)> completion) {
    HttpRequest request;
    request.method = HttpRequest::Method::Get;
    request.url = jwksURL;
    request.maximumBodyBytes = serverDocumentLimits.maximumBytes;
    send(std::move(request), [task, completion = std::move(completion)](HttpResult result) {
        // The inner function turns an exception into a failed Async, and the completion is called
        // outside its try. An exception from the completion is therefore not mistaken for a failed
        // fetch.
        completion([&]() -> Async<assertion::EVPPKeyPtr> {
            try {
                // Checked before the result is read, so a throw here takes precedence over a
                // transport or HTTP error.
                resumeOrThrow(task);
                if (auto* failure = std::get_if<HttpTransportError>(&result)) {
                    // Given the same text as a refusal by the reader, so an oversized key set
                    // looks alike wherever the limit is noticed.
                    if (failure->kind == HttpTransportError::Kind::bodyTooLarge) {
                        throw UserRegistrationError::internalFailure(refusalText("jwks", DocumentRefusal::tooLarge));
                    }
                    throw UserRegistrationError::network(failure->description);
                }
                const auto& response = std::get<HttpResponse>(result);
                if (response.status < 200 || response.status > 299)
                    throw UserRegistrationError::server(response.status);
                auto read = JWKSet::read(response.body.value_or(std::string()));
                if (auto* refusal = std::get_if<DocumentRefusal>(&read)) {
                    throw UserRegistrationError::internalFailure(refusalText("jwks", *refusal));
                }
                auto* set = &std::get<JWKSet>(read);
                // Entries that yield no key are passed over: with a "sig" key first and a usable
                // "enc" key second, the second is returned.
                for (const auto& jwk : set->keys) {
                    if (auto key = jwk.ecPublicSecKey()) return key;
                }
                throw UserRegistrationError::internalFailure("jwks: no usable enc key published");
            } catch (...) {
                return Async<assertion::EVPPKeyPtr>::failure();
            }
        }());
    });
}

}  // namespace torvane::psso
