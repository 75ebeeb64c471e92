#pragma once
// What the sign-on plug-in and the program that hosts it (our stand-in for the
// system's login manager) see of each other. The raw values are the system's.
//
// The host loads the plug-in with dlopen and calls its one exported C entry
// point; both sides are built by this project with the same compiler, so the
// rest of the interface is plain C++.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "assertion/OpenSSLHandles.h"
#include "platform/PropertyList.h"

namespace torvane::psso {

enum class RegistrationResult : long {
    success = 0,
    failed = 1,
    userInterfaceRequired = 2,
    failedNoRetry = 3,  // never returned
};

// Bits of the request options.
namespace RequestOptions {
inline constexpr unsigned long userInteractionEnabled = 1;
inline constexpr unsigned long registrationRepair = 2;
}  // namespace RequestOptions

enum class KeyType : long {
    sharedDeviceSigning = 4,
    sharedDeviceEncryption = 5,
};

namespace SupportedGrantTypes {
inline constexpr unsigned long password = 1;
}

// Raw value of protocol version 2.0.
inline constexpr long platformSSOProtocolVersion2 = 1;

struct LoginConfiguration {
    std::string clientID;
    std::string issuer;
    std::string audience;
    std::string tokenEndpointURL;
    std::string jwksEndpointURL;
    std::string nonceEndpointURL;
    std::string keyEndpointURL;
    assertion::EVPPKeyPtr loginRequestEncryptionPublicKey{nullptr, &EVP_PKEY_free};
};

struct UserLoginConfiguration {
    std::string loginUserName;
};

// The login manager handed to each registration. Methods that the system lets
// fail throw an exception whose what() is the error's description.
class LoginManager {
public:
    virtual ~LoginManager() = default;
    // The profile's extension data (a dictionary; empty when the profile has none).
    virtual PropertyListValue extensionData() const = 0;
    virtual std::optional<std::string> registrationToken() const = 0;
    // The private key, or null when the system has none.
    virtual assertion::EVPPKeyPtr copyKey(KeyType type) = 0;
    virtual void resetDeviceKeys() = 0;
    virtual void saveLoginConfiguration(const LoginConfiguration& configuration) = 0;
    virtual std::optional<UserLoginConfiguration> userLoginConfiguration() const = 0;
    virtual void saveUserLoginConfiguration(const UserLoginConfiguration& configuration) = 0;
    // Shows the extension's view; the completion gets null or the error. Main thread.
    virtual void presentRegistrationViewController(std::function<void(std::exception_ptr)> completion) = 0;
};

class AuthorizationRequest {
public:
    virtual ~AuthorizationRequest() = default;
    virtual void completeWithHTTPAuthorizationHeaders(const std::map<std::string, std::string>& headers) = 0;
    virtual void cancel() = 0;
};

// The extension's principal object as the host calls it, on the main thread.
class AuthenticationExtension {
public:
    virtual ~AuthenticationExtension() = default;
    using Completion = std::function<void(RegistrationResult)>;

    virtual void beginDeviceRegistration(std::shared_ptr<LoginManager> loginManager, unsigned long options,
                                         Completion completion) = 0;
    virtual void beginUserRegistration(std::shared_ptr<LoginManager> loginManager, std::optional<std::string> userName,
                                       long method, unsigned long options, Completion completion) = 0;
    virtual void registrationDidComplete() = 0;
    virtual void registrationDidCancel() = 0;
    virtual long protocolVersion() const = 0;
    virtual unsigned long supportedGrantTypes() const = 0;
    virtual void beginAuthorization(std::shared_ptr<AuthorizationRequest> request) = 0;
    virtual void cancelAuthorization(std::shared_ptr<AuthorizationRequest> request) = 0;
    // The extension's view (a GtkWidget* in this build), built on first use;
    // call only once the toolkit is initialised.
    virtual void* view() = 0;
};

}  // namespace torvane::psso

// The plug-in's one exported entry point. Null when the host speaks another
// interface version.
extern "C" {
inline constexpr unsigned TorvanePSSOExtensionInterfaceVersion = 1;
using TorvanePSSOExtensionCreateFunction = torvane::psso::AuthenticationExtension* (*)(unsigned interfaceVersion);
inline constexpr const char* TorvanePSSOExtensionCreateSymbol = "TorvanePSSOExtensionCreate";
}
