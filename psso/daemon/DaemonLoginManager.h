#pragma once
// The login manager the daemon hands to the plug-in's core for one request:
// the profile's extension data and registration token, the shared device
// keys, the login configuration and the user login configuration of one
// account, all in the state directory. Main thread only: the daemon's single
// owner thread is what makes "create the device keys on first use" happen once.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "psso/ExtensionInterface.h"
#include "psso/daemon/StateStore.h"

namespace torvane::psso::daemon {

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
inline constexpr const char* deviceRegistrationFile = "device-registration.json";
inline constexpr const char* usersDirectory = "users";

// The account's file under users/: letters, digits, "_", "-" and "." (not
// first) as they are, every other byte as %XX, so that any account name is
// one file name inside the directory.
std::string userFileName(const std::string& account);
// The account of a file name made by userFileName; nothing for other names.
std::optional<std::string> accountOfUserFile(const std::string& fileName);

class DaemonLoginManager final : public LoginManager {
public:
    DaemonLoginManager(std::shared_ptr<StateStore> state, Profile profile, std::optional<std::string> account);

    // How the view is presented: the daemon has no window of its own.
    std::function<void(std::function<void(std::exception_ptr)>)> onPresent;
    // A password check (verify-user) runs even for an account registered before.
    bool hideSavedUser = false;

    PropertyListValue extensionData() const override { return profile_.extensionData; }
    std::optional<std::string> registrationToken() const override { return profile_.registrationToken; }
    assertion::EVPPKeyPtr copyKey(KeyType type) override;
    void resetDeviceKeys() override;
    void saveLoginConfiguration(const LoginConfiguration& configuration) override;
    std::optional<UserLoginConfiguration> userLoginConfiguration() const override;
    void saveUserLoginConfiguration(const UserLoginConfiguration& configuration) override;
    void presentRegistrationViewController(std::function<void(std::exception_ptr)> completion) override;

    // The key in the state directory, or null when there is none (never made here).
    static assertion::EVPPKeyPtr storedKey(const StateStore& state, KeyType type);

private:
    std::shared_ptr<StateStore> state_;
    Profile profile_;
    std::optional<std::string> account_;
};

// Now as ISO 8601 in UTC, to the second.
std::string timestampNow();

}  // namespace torvane::psso::daemon
