// Device registration: the shared device keys, the login configuration, and the
// POST of both public keys to the server.
#include "psso/AuthenticationViewController.h"
#include "psso/DeviceUUID.h"
#include "psso/FormEncoding.h"
#include "psso/KeyEncoding.h"

namespace torvane::psso {

// The keys and the token are checked first, and a missing one calls completion before this method
// returns. The remaining steps are chained on the main loop: login configuration, payload, POST.
// Each starts only when the one before has succeeded.
void AuthenticationViewController::beginDeviceRegistration(std::shared_ptr<LoginManager> loginManager,
                                                           unsigned long options, Completion completion) {
    const auto& log = extensionLog();
    log.notice("beginDeviceRegistration options=" + std::to_string(options));
    loginManager_ = loginManager;

    if (options & RequestOptions::registrationRepair) {
        log.notice("beginDeviceRegistration: repair requested, resetting device keys");
        // The reset has to come before copyKey() below, or the payload would carry the keys that
        // the repair is meant to replace.
        loginManager->resetDeviceKeys();
    }

    auto signing = loginManager->copyKey(KeyType::sharedDeviceSigning);
    auto encryption = loginManager->copyKey(KeyType::sharedDeviceEncryption);
    if (!signing || !encryption) {
        log.error("beginDeviceRegistration: shared device keys unavailable");
        completion(RegistrationResult::failed);
        return;
    }

    auto token = loginManager->registrationToken();
    // Checked here since the payload check further down does not cover the token.
    if (!token || token->empty()) {
        log.error("beginDeviceRegistration: no registration token in profile");
        completion(RegistrationResult::failed);
        return;
    }

    // The task holds everything it needs, the controller included, until it completes.
    auto self = shared_from_this();
    // Shared so that both nested lambdas can hold the pair: the raw pointers given to
    // registrationPayload() are valid only while it lives.
    auto keys = std::make_shared<std::pair<assertion::EVPPKeyPtr, assertion::EVPPKeyPtr>>(std::move(signing),
                                                                                          std::move(encryption));
    environment_.mainLoop->post([self, loginManager, completion, keys, token = *token] {
        self->applyLoginConfiguration(loginManager, [self, completion, keys, token](std::exception_ptr error) {
            const auto& logger = extensionLog();
            if (error) {
                std::string description;
                try {
                    // Rethrowing is how the message is read out of an exception_ptr.
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    description = e.what();
                }
                logger.error("beginDeviceRegistration: applyLoginConfiguration failed: " + description);
                completion(RegistrationResult::failed);
                return;
            }
            auto payload = self->registrationPayload(keys->first.get(), keys->second.get(), token);
            // An empty value in one of these four stops the registration before the POST.
            // device_uuid is not in the list: deviceUUID() returns an empty string when neither of
            // its sources is usable, and the registration then goes ahead with that.
            for (const char* required :
                 {"device_signing_key", "device_encryption_key", "signing_key_id", "encryption_key_id"}) {
                auto found = payload.find(required);
                if (found == payload.end() || found->second.empty()) {
                    logger.error("beginDeviceRegistration: key export failed, refusing incomplete payload");
                    completion(RegistrationResult::failed);
                    return;
                }
            }
            self->postDeviceRegistration(payload, [completion](bool accepted) {
                extensionLog().notice(std::string("beginDeviceRegistration: completing with ") +
                                      (accepted ? "success" : "failed"));
                completion(accepted ? RegistrationResult::success : RegistrationResult::failed);
            });
        });
    });
}

// The map sorts by name, so the form body built from it has a fixed order whatever order is
// written here: device_encryption_key, device_signing_key, device_uuid, encryption_key_id,
// registration_token, signing_key_id.
AuthenticationViewController::RegistrationPayload AuthenticationViewController::registrationPayload(
    EVP_PKEY* signing, EVP_PKEY* encryption, const std::string& registrationToken) const {
    return {
        {"device_uuid", deviceUUID(environment_.productUUIDPath, environment_.machineIDPath)},
        {"device_signing_key", pemRepresentation(signing)},
        {"device_encryption_key", pemRepresentation(encryption)},
        {"signing_key_id", keyID(signing)},
        {"encryption_key_id", keyID(encryption)},
        {"registration_token", registrationToken},
    };
}

void AuthenticationViewController::postDeviceRegistration(const RegistrationPayload& payload,
                                                          std::function<void(bool)> completion) {
    const auto& log = extensionLog();
    // Here completion runs before the method returns; after send() it runs later, from the main
    // loop.
    if (!registrationEndpointURL_ || registrationEndpointURL_->empty()) {
        log.error("postDeviceRegistration: no registration endpoint URL");
        completion(false);
        return;
    }
    std::vector<QueryItem> items;
    for (const auto& [name, value] : payload) items.emplace_back(name, value);
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = *registrationEndpointURL_;
    // An idle time-out for this request; send() adds the deadline on the whole exchange, 90
    // seconds by default, so a slow but steady answer is cut off there.
    request.timeout = std::chrono::seconds(60);
    request.contentType = "application/x-www-form-urlencoded";
    request.body = formURLEncodedBody(items);
    // The registration token goes to the server's own origin only.
    request.redirectScope = HttpRequest::RedirectScope::sameOrigin;
    send(std::move(request), [completion = std::move(completion)](HttpResult result) {
        const auto& logger = extensionLog();
        // A transport error means that there is no HTTP response to read, so it is handled before
        // the std::get for HttpResponse, which would throw on it.
        if (auto* failure = std::get_if<HttpTransportError>(&result)) {
            // Singled out because the log then names the refused origin.
            if (failure->kind == HttpTransportError::Kind::redirectRefused) {
                logger.error("postDeviceRegistration: refused a redirect to another origin: " + failure->refusedOrigin);
                completion(false);
                return;
            }
            logger.error("postDeviceRegistration: request failed: " + failure->description);
            completion(false);
            return;
        }
        long status = std::get<HttpResponse>(result).status;
        logger.notice("postDeviceRegistration: HTTP " + std::to_string(status));
        // Any 2xx counts as accepted, so 204 succeeds while 404, which also arrives as a response,
        // fails.
        completion(status >= 200 && status <= 299);
    });
}

}  // namespace torvane::psso
