#pragma once
// The login manager the host hands to the plug-in: the profile's extension data
// and registration token, the shared device keys, the saved login configuration
// and the user login configuration of one local account, all kept in the state
// directory; and the window that presents the plug-in's view.
#include <functional>
#include <optional>
#include <string>

#include "psso/ExtensionInterface.h"
#include "psso/host/StateDirectory.h"

namespace torvane::psso::host {

struct Profile {
    PropertyListValue extensionData{PropertyListValue::Dictionary{}};
    std::optional<std::string> registrationToken;

    // Throws StateError with a one-line reason when the file is missing, not a
    // property list, or not shaped like a profile.
    static Profile load(const std::string& path);
};

inline constexpr const char* signingKeyFile = "device-signing-key.pem";
inline constexpr const char* encryptionKeyFile = "device-encryption-key.pem";
inline constexpr const char* loginConfigurationFile = "login-configuration.json";
inline constexpr const char* usersDirectory = "users";

// True for names safe as a file name: letters, digits, ".", "_", "-", not
// starting with "." or "-", at most 64 bytes.
bool isAccountName(const std::string& name);

class HostLoginManager final : public LoginManager {
public:
    HostLoginManager(StateDirectory state, Profile profile, std::string account);

    // Set by the host before the plug-in runs.
    AuthenticationExtension* extension = nullptr;
    std::function<void()> onWindowClosed;

    PropertyListValue extensionData() const override { return profile_.extensionData; }
    std::optional<std::string> registrationToken() const override { return profile_.registrationToken; }
    assertion::EVPPKeyPtr copyKey(KeyType type) override;
    void resetDeviceKeys() override;
    void saveLoginConfiguration(const LoginConfiguration& configuration) override;
    std::optional<UserLoginConfiguration> userLoginConfiguration() const override;
    void saveUserLoginConfiguration(const UserLoginConfiguration& configuration) override;
    void presentRegistrationViewController(std::function<void(std::exception_ptr)> completion) override;

    // Closes the window, if one is shown.
    void closeWindow();

    // The saved login configuration and every user login configuration, as JSON.
    static std::string statusJSON(const StateDirectory& state);

private:
    std::string userFile() const;

    StateDirectory state_;
    Profile profile_;
    std::string account_;
    void* window_ = nullptr;  // GtkWidget*, kept out of this header
};

}  // namespace torvane::psso::host
