#pragma once
// The extension's principal class. Every method runs on the main thread; the
// network steps run on the main loop between their HTTP round trips, so the
// fields need no lock. Failures inside the flows are thrown (UserRegistrationError,
// PlatformError, PSSOLoginRequestError) and turned into registration results at
// the entry points.
//
// The flows live in one source file each: AuthenticationViewController.cpp
// (requests the class answers itself), DeviceRegistration.cpp,
// LoginConfiguration.cpp and UserRegistration.cpp.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "psso/Async.h"
#include "psso/ExtensionInterface.h"
#include "psso/RegistrationForm.h"

namespace torvane::psso {

// The extension's logger: subsystem AppIdentifier + ".pssoextension", category "psso".
const log::Logger& extensionLog();
// The extension's own identifier (the client ID).
std::string extensionBundleIdentifier();

class AuthenticationViewController final : public AuthenticationExtension,
                                           public std::enable_shared_from_this<AuthenticationViewController> {
public:
    struct Environment {
        std::shared_ptr<MainLoop> mainLoop;
        std::shared_ptr<HttpClient> http;
        std::shared_ptr<ExtensionView> view;
        std::string bundleIdentifier = extensionBundleIdentifier();
        // Where the machine UUID is read (tests point these elsewhere).
        std::string productUUIDPath = "/sys/class/dmi/id/product_uuid";
        std::string machineIDPath = "/etc/machine-id";
        // The most one exchange with the server may take in all, however
        // slowly but steadily the server answers (besides each request's idle
        // time-out); a server that trickles its answer cannot hold a
        // registration open for longer.
        std::chrono::milliseconds exchangeDeadline = defaultExchangeDeadline;
    };
    static constexpr std::chrono::milliseconds defaultExchangeDeadline = std::chrono::seconds(90);
    static constexpr int formWidth = ExtensionView::formWidth;
    static constexpr int formHeight = ExtensionView::formHeight;

    static std::shared_ptr<AuthenticationViewController> create(Environment environment);

    // AuthenticationExtension
    void beginDeviceRegistration(std::shared_ptr<LoginManager> loginManager, unsigned long options,
                                 Completion completion) override;
    void beginUserRegistration(std::shared_ptr<LoginManager> loginManager, std::optional<std::string> userName,
                               long method, unsigned long options, Completion completion) override;
    void registrationDidComplete() override;
    void registrationDidCancel() override;
    long protocolVersion() const override;
    unsigned long supportedGrantTypes() const override;
    void beginAuthorization(std::shared_ptr<AuthorizationRequest> request) override;
    void cancelAuthorization(std::shared_ptr<AuthorizationRequest> request) override;
    void* view() override;

    // Device registration
    using RegistrationPayload = std::map<std::string, std::string>;
    RegistrationPayload registrationPayload(EVP_PKEY* signing, EVP_PKEY* encryption,
                                            const std::string& registrationToken) const;
    void postDeviceRegistration(const RegistrationPayload& payload, std::function<void(bool)> completion);

    // Login configuration
    void applyLoginConfiguration(std::shared_ptr<LoginManager> loginManager,
                                 std::function<void(std::exception_ptr)> completion);
    void loginRequestEncryptionKey(const std::string& jwksURL, std::function<void(assertion::EVPPKeyPtr)> completion);
    void fetchLoginRequestEncryptionKey(const std::string& jwksURL, std::shared_ptr<Task> task,
                                        std::function<void(Async<assertion::EVPPKeyPtr>)> completion);

    // User registration
    void beginInteractiveUserRegistration(std::shared_ptr<LoginManager> loginManager, Completion completion);
    void showRegistrationForm(std::shared_ptr<LoginManager> loginManager);
    void verifyAndRegister(const std::string& username, const std::string& password,
                           std::shared_ptr<LoginManager> loginManager);
    void verifyIdPCredentials(const std::string& username, const std::string& password,
                              std::shared_ptr<LoginManager> loginManager, std::shared_ptr<Task> task,
                              std::function<void(std::exception_ptr)> completion);
    void fetchRequestNonce(const std::string& nonceURL, std::shared_ptr<Task> task,
                           std::function<void(Async<std::string>)> completion);
    void postTokenRequest(const std::string& assertion, const std::string& tokenURL, std::shared_ptr<Task> task,
                          std::function<void(Async<long>)> completion);
    void finishUserRegistration(RegistrationResult result);

    // State of the user registration
    void discardRegistrationForm();
    void abandonUserRegistration();

    // Read by tests and the host.
    const std::optional<std::string>& registrationEndpointURL() const { return registrationEndpointURL_; }
    const std::shared_ptr<RegistrationForm>& registrationForm() const { return registrationForm_; }
    bool hasPendingUserRegistration() const { return static_cast<bool>(userRegistrationCompletion_); }
    bool hasVerificationTask() const { return static_cast<bool>(verificationTask_); }
    const std::shared_ptr<AuthorizationRequest>& pendingRequest() const { return pendingRequest_; }

private:
    explicit AuthenticationViewController(Environment environment);

    // Sends on the HTTP client's thread and resumes on the main loop; every
    // exchange gets the environment's deadline.
    void send(HttpRequest request, std::function<void(HttpResult)> completion);

    Environment environment_;

    // Fields in the order of the class's design.
    std::shared_ptr<LoginManager> loginManager_;
    std::shared_ptr<AuthorizationRequest> pendingRequest_;
    std::optional<std::string> registrationEndpointURL_;
    std::shared_ptr<RegistrationForm> registrationForm_;
    Completion userRegistrationCompletion_;
    std::shared_ptr<Task> verificationTask_;
};

// Throws CancellationError when the task was cancelled while it waited.
void resumeOrThrow(const std::shared_ptr<Task>& task);

}  // namespace torvane::psso
