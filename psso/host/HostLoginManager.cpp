/*
 * Answers a plug-in's requests for keys, profile values and login configurations, mostly from
 * files in one state directory, and shows its view in a window. Profile::load() reads the values
 * that are handed out unchanged; keys are stored as PEM, configurations as JSON. The key calls
 * report a failure on standard error and return, while the save methods let exceptions reach the
 * caller. The extension pointer must be set before the window is requested, because the view comes
 * from it. statusJSON() needs no manager and reads the stored files directly.
 */
#include "psso/host/HostLoginManager.h"

#include <dirent.h>
#include <gtk/gtk.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "assertion/Base64URL.h"
#include "assertion/P256.h"
#include "psso/KeyEncoding.h"

namespace torvane::psso::host {
namespace {

using nlohmann::json;

// Any type other than the signing one maps to the encryption key's file.
const char* keyFile(KeyType type) { return type == KeyType::sharedDeviceSigning ? signingKeyFile : encryptionKeyFile; }

// Writes the private key without a cipher, so keyOf() can read it back without a passphrase.
std::string pemOf(EVP_PKEY& key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw StateError("cannot encode a device key");
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // The buffer belongs to the BIO and goes with it on return, hence the copy.
    std::string pem(data, static_cast<std::size_t>(length));
    return pem;
}

// The path serves only the error message.
assertion::EVPPKeyPtr keyOf(const std::string& pem, const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    auto key = assertion::adoptKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A failed BIO and unreadable text both end up as a null key here. A key that parses but is of
    // another kind, such as RSA, is refused too.
    if (!key || !assertion::P256::isP256(*key)) {
        assertion::takeOpenSSLError();
        throw StateError(path + " does not hold a P-256 private key");
    }
    return key;
}

json jwkOf(EVP_PKEY* key) {
    auto point = derRepresentation(key);
    // Without a point the result is JSON null, so the saved document still has the member.
    if (!point) return nullptr;
    // The point is read as one leading byte, then x in bytes 1 to 32 and y in bytes 33 to 64. Only
    // these public coordinates go into the JSON.
    assertion::ByteView bytes(*point);
    return json{{"kty", "EC"},
                {"crv", "P-256"},
                {"use", "enc"},
                {"x", assertion::base64URLEncodedString(bytes.subspan(1, 32))},
                {"y", assertion::base64URLEncodedString(bytes.subspan(33, 32))}};
}

}  // namespace

bool isAccountName(const std::string& name) {
    // The name becomes part of a file path. Refusing a leading dot rules out "." and "..", and the
    // loop below lets no slash through.
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
    for (char c : name) {
        // Explicit ASCII ranges keep the locale out of the decision; the bytes of a letter such as
        // é are refused.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

Profile Profile::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StateError("cannot read the profile " + path + ": " + std::strerror(errno));
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto plist = PropertyList::parse(bytes.str());
    if (!plist || !plist->dictionary()) throw StateError("the profile " + path + " is not a property list dictionary");
    Profile profile;
    // Both entries are optional: if absent, the defaults stay (an empty dictionary, no token). An
    // entry that is present with the wrong type is an error and is not ignored.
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

HostLoginManager::HostLoginManager(StateDirectory state, Profile profile, std::string account)
    : state_(std::move(state)), profile_(std::move(profile)), account_(std::move(account)) {}

// The system's key calls do not fail: a key that cannot be read or made is
// missing, and the reason goes to standard error.
assertion::EVPPKeyPtr HostLoginManager::copyKey(KeyType type) {
    const char* name = keyFile(type);
    try {
        // A file that exists but holds no usable key makes keyOf() throw, so it is reported and
        // left as it is; only resetDeviceKeys() overwrites an existing key.
        if (auto pem = state_.read(name)) return keyOf(*pem, state_.file(name));
        // Made on first use, like the system's shared device keys.
        auto key = assertion::P256::generateKey();
        // Stored before it is returned: if the write throws, the caller gets no key, instead of
        // one that the next call could not find again.
        state_.write(name, pemOf(*key));
        return key;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "torvane-psso: %s\n", e.what());
        // Callers must expect a null key.
        return assertion::adoptKey(nullptr);
    }
}

void HostLoginManager::resetDeviceKeys() {
    try {
        // The keys are replaced one after the other. If the second write fails, the new signing
        // key stays beside the old encryption key.
        for (KeyType type : {KeyType::sharedDeviceSigning, KeyType::sharedDeviceEncryption}) {
            auto key = assertion::P256::generateKey();
            state_.write(keyFile(type), pemOf(*key));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "torvane-psso: cannot reset the device keys: %s\n", e.what());
    }
}

void HostLoginManager::saveLoginConfiguration(const LoginConfiguration& configuration) {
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
    // dump() throws on a string that is not valid UTF-8. The text is built before write() is
    // entered, so the old file is not touched in that case.
    state_.write(loginConfigurationFile, document.dump(2) + "\n");
}

// The account goes into the path unchanged and must therefore already satisfy isAccountName();
// "ana" gives users/ana.json.
std::string HostLoginManager::userFile() const { return std::string(usersDirectory) + "/" + account_ + ".json"; }

std::optional<UserLoginConfiguration> HostLoginManager::userLoginConfiguration() const {
    std::optional<std::string> bytes;
    try {
        bytes = state_.read(userFile());
    } catch (const StateError&) {
        return std::nullopt;  // the users directory does not exist yet
    }
    if (!bytes) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which is not an object.
    // A damaged file thus counts as no configuration.
    json document = json::parse(*bytes, nullptr, false);
    if (!document.is_object() || !document.contains("loginUserName") || !document["loginUserName"].is_string()) {
        return std::nullopt;
    }
    return UserLoginConfiguration{document["loginUserName"].get<std::string>()};
}

void HostLoginManager::saveUserLoginConfiguration(const UserLoginConfiguration& configuration) {
    // The first save finds no users directory, so it has to be made before the file is written.
    state_.makeSubdirectory(usersDirectory);
    json document = {{"loginUserName", configuration.loginUserName}};
    state_.write(userFile(), document.dump(2) + "\n");
}

// Calls completion once on every path, before returning. A null exception means that the window is
// up, not that the registration is finished.
void HostLoginManager::presentRegistrationViewController(std::function<void(std::exception_ptr)> completion) {
    // Unlike gtk_init(), this returns false without a display instead of ending the process. It
    // comes before the view is requested, since widgets need GTK initialized.
    if (!gtk_init_check(nullptr, nullptr)) {
        completion(std::make_exception_ptr(std::runtime_error("cannot present the sign-in window: no display")));
        return;
    }
    auto* view = extension ? static_cast<GtkWidget*>(extension->view()) : nullptr;
    if (!view) {
        completion(std::make_exception_ptr(std::runtime_error("the extension has no view")));
        return;
    }
    // The window is built once and reused. A widget can have only one parent, so the view is added
    // just at that point.
    if (!window_) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Torvane Sign-On");
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window), view);
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* self = static_cast<HostLoginManager*>(data);
                             if (self->onWindowClosed) self->onWindowClosed();
                             // Returning TRUE also stops GTK from destroying the window, so
                             // window_ stays valid until closeWindow().
                             return TRUE;  // the host closes it when it is done
                         }),
                         this);
        window_ = window;
    }
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(GTK_WINDOW(window_));
    completion(nullptr);
}

void HostLoginManager::closeWindow() {
    if (window_) {
        gtk_widget_destroy(GTK_WIDGET(window_));
        // With the pointer cleared, a second call does nothing.
        window_ = nullptr;
    }
}

std::string HostLoginManager::statusJSON(const StateDirectory& state) {
    json document;
    auto configuration = state.read(loginConfigurationFile);
    // A missing file is reported as null; one that is present but malformed is an error.
    document["loginConfiguration"] = configuration ? json::parse(*configuration, nullptr, false) : json(nullptr);
    if (document["loginConfiguration"].is_discarded())
        throw StateError(state.file(loginConfigurationFile) + " is not JSON");
    std::map<std::string, json> users;
    std::string directory = state.file(usersDirectory);
    struct stat st {};
    // If the directory cannot be found, as before the first user is saved, the list stays empty
    // and is written as {}.
    if (::lstat(directory.c_str(), &st) == 0) {
        checkOwnerOnly(directory, true);
        struct CloseDir {
            void operator()(DIR* d) const { ::closedir(d); }
        };
        std::unique_ptr<DIR, CloseDir> dir(::opendir(directory.c_str()));
        if (!dir) throw StateError("cannot read " + directory + ": " + std::strerror(errno));
        while (dirent* entry = ::readdir(dir.get())) {
            std::string name = entry->d_name;
            // Needs at least one character before the suffix: "ana.json" has 8 characters and
            // leaves "ana", while ".json" alone is skipped.
            if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
            std::string account = name.substr(0, name.size() - 5);
            if (!isAccountName(account)) continue;
            auto bytes = state.read(std::string(usersDirectory) + "/" + name);
            json user = bytes ? json::parse(*bytes, nullptr, false) : json();
            // A user file that is malformed or has gone since the listing is left out, so it does
            // not spoil the whole report.
            if (user.is_object()) users[account] = user;
        }
    }
    document["userLoginConfigurations"] = users;
    return document.dump(2);
}

}  // namespace torvane::psso::host
