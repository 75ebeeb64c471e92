// The interactive credential check's network part, from the form's submit to
// the registration result: key set, nonce, login request, token, over the
// plug-in's real HTTP client and GLib main loop. The form is replaced by a
// headless stand-in; the device keys are those torvane-psso registered.
//
// Usage: psso_check_bench --base-url URL --state-dir DIR --user NAME --runs N < password
#include <glib.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gtk/GLibMainLoop.h"
#include "platform/net/CurlHttpClient.h"
#include "psso/AuthenticationViewController.h"

namespace {

using namespace torvane;
using namespace torvane::psso;

// Reads a PEM private key into an owning pointer. An absent or unparsable file makes
// PEM_read_bio_PrivateKey return null, and main tests for that before the first round.
assertion::EVPPKeyPtr readKey(const std::string& path) {
    std::ifstream in(path);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string text = pem.str();
    // The memory BIO reads straight from text's buffer without copying it, so text has to outlive
    // bio; declaring it first ensures that.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    return assertion::adoptKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Answers the controller from memory: main fills the profile data and both keys once, and nothing
// is written back, so no round finds a user saved by an earlier one.
class Manager final : public LoginManager {
public:
    PropertyListValue data;
    // Both keys stay owned here for the whole run; the deleter has to be given even for null
    // because it is a plain function pointer.
    assertion::EVPPKeyPtr signing{nullptr, &EVP_PKEY_free}, encryption{nullptr, &EVP_PKEY_free};
    PropertyListValue extensionData() const override { return data; }
    std::optional<std::string> registrationToken() const override { return std::nullopt; }
    assertion::EVPPKeyPtr copyKey(KeyType type) override {
        // Any type other than sharedDeviceSigning gets the encryption key.
        return assertion::retainKey(type == KeyType::sharedDeviceSigning ? signing.get() : encryption.get());
    }
    void resetDeviceKeys() override {}
    void saveLoginConfiguration(const LoginConfiguration&) override {}
    std::optional<UserLoginConfiguration> userLoginConfiguration() const override { return std::nullopt; }
    void saveUserLoginConfiguration(const UserLoginConfiguration&) override {}
    // Completes at once, before returning, and the null exception_ptr reports no error.
    void presentRegistrationViewController(std::function<void(std::exception_ptr)> completion) override {
        completion(nullptr);
    }
};

class Form final : public RegistrationForm {
public:
    // Keeps just the latest message, which main prints when a round fails.
    std::string error;
    void setBusy(bool) override {}
    void showError(const std::string& message) override { error = message; }
    void removeFromSuperview() override {}
    void focusUsernameField() override {}
};

// Keeps a reference to the form it hands out, which is how main learns that the controller has
// asked for one and gets hold of its onSubmit.
class View final : public ExtensionView {
public:
    std::shared_ptr<Form> form;
    void* nativeView() override { return this; }
    std::shared_ptr<RegistrationForm> addRegistrationForm(const std::optional<std::string>&) override {
        form = std::make_shared<Form>();
        return form;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string baseURL, stateDir, user;
    int runs = 50;
    // Arguments are taken in pairs, so a last name without a value is ignored: with "--runs 20
    // --user", argc is 4, i = 1 reads the 20 and i = 3 ends the loop.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--base-url")
            baseURL = argv[i + 1];
        else if (name == "--state-dir")
            stateDir = argv[i + 1];
        else if (name == "--user")
            user = argv[i + 1];
        else if (name == "--runs")
            runs = std::stoi(argv[i + 1]);
    }
    std::string password;
    std::getline(std::cin, password);
    if (baseURL.empty() || stateDir.empty() || user.empty()) {
        std::fprintf(stderr,
                     "usage: psso_check_bench --base-url URL --state-dir DIR --user NAME [--runs N] < password\n");
        return 2;
    }
    auto manager = std::make_shared<Manager>();
    manager->data = PropertyListValue(PropertyListValue::Dictionary{{"BaseURL", PropertyListValue(baseURL)}});
    manager->signing = readKey(stateDir + "/device-signing-key.pem");
    manager->encryption = readKey(stateDir + "/device-encryption-key.pem");
    if (!manager->signing || !manager->encryption) {
        std::fprintf(stderr, "psso_check_bench: no device keys in %s (run torvane-psso register-device)\n",
                     stateDir.c_str());
        return 1;
    }

    log::setSink(std::make_shared<log::CaptureSink>());  // the plug-in's lines are not part of the measure
    auto view = std::make_shared<View>();
    AuthenticationViewController::Environment environment;
    environment.mainLoop = std::make_shared<gtk::GLibMainLoop>();
    auto http = std::make_shared<net::CurlHttpClient>("TorvanePSSOExtension");
    environment.http = http;
    environment.view = view;
    auto controller = AuthenticationViewController::create(environment);
    // The null context is GLib's default one, the same that g_main_context_iteration(nullptr,
    // TRUE) turns below while waiting for the form.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    std::vector<double> milliseconds;
    for (int run = 0; run < runs; ++run) {
        // Fresh for each round and captured by reference, so the callback must run before the
        // round ends; g_main_loop_run holds the round open until then.
        std::optional<RegistrationResult> result;
        controller->beginUserRegistration(manager, std::nullopt, 1, RequestOptions::userInteractionEnabled,
                                          [&](RegistrationResult r) {
                                              result = r;
                                              g_main_loop_quit(loop);
                                          });
        while (!view->form) g_main_context_iteration(nullptr, TRUE);
        auto form = view->form;
        // Emptied so that the next round's wait ends on a new form, not this one; the local copy
        // keeps the form alive for onSubmit and the error text.
        view->form.reset();
        // The clock starts once the form exists, leaving the controller's preparation out of the
        // time.
        auto start = std::chrono::steady_clock::now();
        form->onSubmit(user, password);
        // Blocks until the result callback quits the loop. A quit made before this call would be
        // lost, so the result has to arrive from the loop itself.
        g_main_loop_run(loop);
        auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // An empty optional also differs from success, so a loop that ended without a result
        // counts as a failure.
        if (result != RegistrationResult::success) {
            std::fprintf(stderr, "psso_check_bench: run %d did not succeed: %s\n", run, form->error.c_str());
            return 1;
        }
        milliseconds.push_back(elapsed);
    }
    http->shutdown();
    std::sort(milliseconds.begin(), milliseconds.end());
    // Needs the sorted values and rounds the index down: with 50 samples, 0.5 gives 24.5 and so
    // index 24, 0.1 gives index 4 and 0.9 index 44.
    auto at = [&](double q) {
        return milliseconds[static_cast<std::size_t>(q * static_cast<double>(milliseconds.size() - 1))];
    };
    std::printf("runs %zu  median %.1f ms  p10 %.1f ms  p90 %.1f ms  min %.1f ms\n", milliseconds.size(), at(0.5),
                at(0.1), at(0.9), milliseconds.empty() ? 0.0 : milliseconds.front());
    g_main_loop_unref(loop);
    return 0;
}
