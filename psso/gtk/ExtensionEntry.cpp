// The plug-in's one exported entry point: the controller with the GLib main
// loop, the libcurl HTTP client (following the proxy settings) and the GTK view.
#include <cerrno>

#include "platform/Log.h"
#include "platform/gio/GioProxySource.h"
#include "platform/gtk/GLibMainLoop.h"
#include "platform/net/CurlHttpClient.h"
#include "psso/AuthenticationViewController.h"
#include "psso/gtk/GtkExtensionView.h"

namespace torvane::psso {
namespace {

// Owns the controller for the host. The host holds one plain pointer; the
// flows need the controller in a shared_ptr for their weak callbacks.
class ExtensionHandle final : public AuthenticationExtension {
public:
    ExtensionHandle() {
        AuthenticationViewController::Environment environment;
        environment.mainLoop = std::make_shared<torvane::gtk::GLibMainLoop>();
        http_ = std::make_shared<net::CurlHttpClient>("TorvanePSSOExtension", std::make_shared<gio::GioProxySource>());
        environment.http = http_;
        environment.view = std::make_shared<gtk::GtkExtensionView>();
        controller_ = AuthenticationViewController::create(std::move(environment));
    }
    ~ExtensionHandle() override {
        // Requests still in flight end without their completions.
        http_->shutdown();
    }

    void beginDeviceRegistration(std::shared_ptr<LoginManager> loginManager, unsigned long options,
                                 Completion completion) override {
        controller_->beginDeviceRegistration(std::move(loginManager), options, std::move(completion));
    }
    void beginUserRegistration(std::shared_ptr<LoginManager> loginManager, std::optional<std::string> userName,
                               long method, unsigned long options, Completion completion) override {
        controller_->beginUserRegistration(std::move(loginManager), std::move(userName), method, options,
                                           std::move(completion));
    }
    void registrationDidComplete() override { controller_->registrationDidComplete(); }
    void registrationDidCancel() override { controller_->registrationDidCancel(); }
    long protocolVersion() const override { return controller_->protocolVersion(); }
    unsigned long supportedGrantTypes() const override { return controller_->supportedGrantTypes(); }
    void beginAuthorization(std::shared_ptr<AuthorizationRequest> request) override {
        controller_->beginAuthorization(std::move(request));
    }
    void cancelAuthorization(std::shared_ptr<AuthorizationRequest> request) override {
        controller_->cancelAuthorization(std::move(request));
    }
    void* view() override { return controller_->view(); }

private:
    std::shared_ptr<net::CurlHttpClient> http_;
    std::shared_ptr<AuthenticationViewController> controller_;
};

}  // namespace
}  // namespace torvane::psso

extern "C" __attribute__((visibility("default"))) torvane::psso::AuthenticationExtension* TorvanePSSOExtensionCreate(
    unsigned interfaceVersion) {
    if (interfaceVersion != TorvanePSSOExtensionInterfaceVersion) return nullptr;
    // The plug-in links its own copy of the log layer: its lines carry the name
    // of the program that loaded it (torvane-psso, torvane-pssod), as that
    // program's own lines do.
    torvane::log::setProgramIdentifier(program_invocation_short_name);
    return new torvane::psso::ExtensionHandle();
}
