/*
 * Backs the plug-in's login manager with files: PEM device keys, a JSON login configuration and
 * one JSON file per account, all reached through a shared StateStore. The extension data and
 * registration token come from a Profile loaded beforehand and are not written back. Key calls and
 * reads of the user configuration log their failures and return nothing, while the save calls let
 * exceptions reach the caller. Account names become file names through a reversible escaping, so a
 * directory listing can be turned back into accounts.
 */
#include "psso/daemon/DaemonLoginManager.h"

#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "assertion/Base64URL.h"
#include "assertion/P256.h"
#include "psso/AuthenticationViewController.h"
#include "psso/KeyEncoding.h"

namespace torvane::psso::daemon {
namespace {

using nlohmann::json;

const char* keyFile(KeyType type) { return type == KeyType::sharedDeviceSigning ? signingKeyFile : encryptionKeyFile; }

// Encodes the private key without a passphrase. The memory BIO owns the buffer behind data, so it
// is wiped here once copied; the returned string is the caller's to wipe.
std::string pemOf(EVP_PKEY& key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw StateError("cannot encode a device key");
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(length));
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    return pem;
}

// Takes the text by value so that it can wipe its own copy. The BIO reads that buffer in place, so
// the wipe has to wait until the key is parsed. A key on another curve is refused like unreadable
// text.
assertion::EVPPKeyPtr keyOf(std::string pem, const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    auto key = assertion::adoptKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key || !assertion::P256::isP256(*key)) {
        assertion::takeOpenSSLError();
        throw StateError(path + " does not hold a P-256 private key");
    }
    return key;
}

// Byte 0 of the encoded point is a prefix; x is bytes 1 to 32 and y bytes 33 to 64. If the key has
// no such encoding the result is JSON null, which then ends up in the saved configuration.
json jwkOf(EVP_PKEY* key) {
    auto point = derRepresentation(key);
    if (!point) return nullptr;
    assertion::ByteView bytes(*point);
    return json{{"kty", "EC"},
                {"crv", "P-256"},
                {"use", "enc"},
                {"x", assertion::base64URLEncodedString(bytes.subspan(1, 32))},
                {"y", assertion::base64URLEncodedString(bytes.subspan(33, 32))}};
}

// The ranges are spelled out so that the result does not depend on the locale. Neither "/" nor "%"
// is kept: the first would leave the directory, the second would make escapes ambiguous.
bool keptAsIs(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           (c == '.' && !first);
}

// The PEM text is wiped whether or not the write succeeds, and a write failure still reaches the
// caller.
void writeKey(const StateStore& state, KeyType type, EVP_PKEY& key) {
    std::string pem = pemOf(key);
    try {
        state.write(keyFile(type), pem);
    } catch (...) {
        OPENSSL_cleanse(pem.data(), pem.size());
        throw;
    }
    OPENSSL_cleanse(pem.data(), pem.size());
}

}  // namespace

std::string userFileName(const std::string& account) {
    std::string name;
    for (std::size_t i = 0; i < account.size(); ++i) {
        char c = account[i];
        if (keptAsIs(c, i == 0)) {
            name += c;
        } else {
            // Holds "%", two hex digits and the NUL. Without the cast below, a byte such as 0xE9
            // could be sign-extended and print as more than two digits.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            name += escape;
        }
    }
    return name + ".json";
}

std::optional<std::string> accountOfUserFile(const std::string& fileName) {
    // A bare ".json" is refused as well, so an empty account does not survive the round trip.
    if (fileName.size() <= 5 || !fileName.ends_with(".json")) return std::nullopt;
    std::string stem = fileName.substr(0, fileName.size() - 5);
    std::string account;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        // Both digits must lie inside the stem: "%40" passes with i + 2 = 2 and size 3, while a
        // trailing "%4" is rejected by the next branch.
        if (stem[i] == '%' && i + 2 < stem.size()) {
            account += static_cast<char>(std::stoi(stem.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (stem[i] == '%') {
            return std::nullopt;
        } else {
            account += stem[i];
        }
    }
    // Only the one spelling userFileName makes counts.
    if (userFileName(account) != fileName) return std::nullopt;
    return account;
}

std::string timestampNow() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Profile Profile::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StateError("cannot read the profile " + path + ": " + std::strerror(errno));
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto plist = PropertyList::parse(bytes.str());
    if (!plist || !plist->dictionary()) throw StateError("the profile " + path + " is not a property list dictionary");
    Profile profile;
    // Both entries are optional: a missing one keeps the default, an empty dictionary or no token.
    // One that is present with the wrong type is an error.
    if (const auto* data = plist->find("ExtensionData")) {
        if (!data->dictionary()) throw StateError("the profile's ExtensionData is not a dictionary");
        profile.extensionData = *data;
    }
    if (const auto* token = plist->find("RegistrationToken")) {
        if (!token->string()) throw StateError("the profile's RegistrationToken is not a string");
        profile.registrationToken = *token->string();
    }
    return profile;
}

DaemonLoginManager::DaemonLoginManager(std::shared_ptr<StateStore> state, Profile profile,
                                       std::optional<std::string> account)
    : state_(std::move(state)), profile_(std::move(profile)), account_(std::move(account)) {}

// Null means there is no file; a file that holds no usable key throws instead. copyKey relies on
// this difference.
assertion::EVPPKeyPtr DaemonLoginManager::storedKey(const StateStore& state, KeyType type) {
    auto pem = state.read(keyFile(type));
    if (!pem) return assertion::adoptKey(nullptr);
    return keyOf(std::move(*pem), state.path() + "/" + keyFile(type));
}

// The system's key calls do not fail: a key that cannot be read or made is
// missing, and the reason is logged.
assertion::EVPPKeyPtr DaemonLoginManager::copyKey(KeyType type) {
    try {
        // A damaged key file throws here and skips the generation below, so it is never
        // overwritten by a fresh key.
        if (auto key = storedKey(*state_, type)) return key;
        // Made on first use, like the system's shared device keys.
        auto key = assertion::P256::generateKey();
        // Stored before it is returned, so a caller never gets a key that failed to be saved.
        writeKey(*state_, type, *key);
        return key;
    } catch (const std::exception& e) {
        extensionLog().error(std::string("copyKey: ") + e.what());
        return assertion::adoptKey(nullptr);
    }
}

// Replaces both keys whether or not they exist. The caller learns of a failure only through the
// log.
void DaemonLoginManager::resetDeviceKeys() {
    try {
        for (KeyType type : {KeyType::sharedDeviceSigning, KeyType::sharedDeviceEncryption}) {
            auto key = assertion::P256::generateKey();
            writeKey(*state_, type, *key);
        }
    } catch (const std::exception& e) {
        extensionLog().error(std::string("resetDeviceKeys: ") + e.what());
    }
}

void DaemonLoginManager::saveLoginConfiguration(const LoginConfiguration& configuration) {
    json document = {
        {"clientID", configuration.clientID},
        {"issuer", configuration.issuer},
        {"audience", configuration.audience},
        {"tokenEndpointURL", configuration.tokenEndpointURL},
        {"jwksEndpointURL", configuration.jwksEndpointURL},
        {"nonceEndpointURL", configuration.nonceEndpointURL},
        {"keyEndpointURL", configuration.keyEndpointURL},
        {"loginRequestEncryptionPublicKey", jwkOf(configuration.loginRequestEncryptionPublicKey.get())},
    };
    state_->write(loginConfigurationFile, document.dump(2) + "\n");
}

std::optional<UserLoginConfiguration> DaemonLoginManager::userLoginConfiguration() const {
    // With hideSavedUser set, a registered account looks unregistered; its file stays untouched.
    if (!account_ || hideSavedUser) return std::nullopt;
    std::optional<std::string> bytes;
    try {
        bytes = state_->read(std::string(usersDirectory) + "/" + userFileName(*account_));
    } catch (const StateError& e) {
        extensionLog().error(std::string("userLoginConfiguration: ") + e.what());
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    // Parsing without exceptions yields a discarded value for bad JSON, which fails the is_object
    // test and counts as no saved user.
    json document = json::parse(*bytes, nullptr, false);
    if (!document.is_object() || !document.contains("loginUserName") || !document["loginUserName"].is_string()) {
        return std::nullopt;
    }
    return UserLoginConfiguration{document["loginUserName"].get<std::string>()};
}

void DaemonLoginManager::saveUserLoginConfiguration(const UserLoginConfiguration& configuration) {
    if (!account_) throw StateError("no account to save a user login configuration for");
    json document = {
        {"loginUserName", configuration.loginUserName}, {"account", *account_}, {"registeredAt", timestampNow()}};
    // The file is named after the account, not loginUserName, which may differ;
    // userLoginConfiguration looks it up the same way.
    state_->write(std::string(usersDirectory) + "/" + userFileName(*account_), document.dump(2) + "\n");
}

// Without a presenter, completion runs at once, before this call returns, with an error. Otherwise
// it is handed to onPresent, which becomes responsible for calling it.
void DaemonLoginManager::presentRegistrationViewController(std::function<void(std::exception_ptr)> completion) {
    if (!onPresent) {
        completion(std::make_exception_ptr(std::runtime_error("the daemon has no sign-in window")));
        return;
    }
    onPresent(std::move(completion));
}

}  // namespace torvane::psso::daemon
