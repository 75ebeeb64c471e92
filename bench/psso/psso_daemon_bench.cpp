// A user registration with the identity provider's password (the credential
// check: key set, nonce, login request, token, then the user's record saved)
// made two ways against the same server, with the same device keys and state
// directory, alternating round by round:
//   direct  the plug-in's core in this process, with the daemon's own login
//           manager and state store, as torvane-pssod runs it for a request
//           (a controller and the profile read per request; one HTTP client);
//   daemon  a verify-user request over torvane-pssod's socket, as the sign-in
//           form sends it, from connect to reply.
// Prints both medians and their ratio: what the socket hop costs.
//
// Usage: psso_daemon_bench --socket PATH --state-dir DIR --profile FILE --user NAME
//                          --account ACCOUNT [--runs N] < password
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/GLibMainLoop.h"
#include "platform/net/CurlHttpClient.h"
#include "psso/AuthenticationViewController.h"
#include "psso/client/DaemonClient.h"
#include "psso/daemon/DaemonLoginManager.h"

namespace {

using namespace torvane;
using namespace torvane::psso;
using Clock = std::chrono::steady_clock;

class Form final : public RegistrationForm {
public:
    std::string error;
    void setBusy(bool) override {}
    void showError(const std::string& message) override { error = message; }
    void removeFromSuperview() override {}
    void focusUsernameField() override {}
};

class View final : public ExtensionView {
public:
    std::shared_ptr<Form> form;
    void* nativeView() override { return nullptr; }
    std::shared_ptr<RegistrationForm> addRegistrationForm(const std::optional<std::string>&) override {
        form = std::make_shared<Form>();
        return form;
    }
};

struct Options {
    std::string socket, stateDir, profile, user, account;
    int runs = 50;
};

class Direct {
public:
    explicit Direct(const Options& options)
        : options_(options),
          state_(std::make_shared<daemon::StateStore>(daemon::StateStore::open(options.stateDir))),
          mainLoop_(std::make_shared<gtk::GLibMainLoop>()),
          http_(std::make_shared<net::CurlHttpClient>("torvane-pssod")),
          loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~Direct() {
        http_->shutdown();
        g_main_loop_unref(loop_);
    }

    // Milliseconds from the submit to the result, or nothing when it failed.
    std::optional<double> run(const std::string& password) {
        auto start = Clock::now();
        auto view = std::make_shared<View>();
        AuthenticationViewController::Environment environment;
        environment.mainLoop = mainLoop_;
        environment.http = http_;
        environment.view = view;
        auto controller = AuthenticationViewController::create(environment);
        auto manager = std::make_shared<daemon::DaemonLoginManager>(state_, daemon::Profile::load(options_.profile),
                                                                    options_.account);
        manager->hideSavedUser = true;  // as for verify-user: the password is checked every round
        manager->onPresent = [](std::function<void(std::exception_ptr)> completion) { completion(nullptr); };
        std::optional<RegistrationResult> result;
        controller->beginUserRegistration(manager, std::nullopt, 1, RequestOptions::userInteractionEnabled,
                                          [&](RegistrationResult r) {
                                              result = r;
                                              g_main_loop_quit(loop_);
                                          });
        while (!view->form) g_main_context_iteration(nullptr, TRUE);
        view->form->onSubmit(options_.user, password);
        g_main_loop_run(loop_);
        double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (result != RegistrationResult::success) {
            std::fprintf(stderr, "psso_daemon_bench: direct check failed: %s\n", view->form->error.c_str());
            return std::nullopt;
        }
        controller->registrationDidComplete();
        return elapsed;
    }

private:
    Options options_;
    std::shared_ptr<daemon::StateStore> state_;
    std::shared_ptr<gtk::GLibMainLoop> mainLoop_;
    std::shared_ptr<net::CurlHttpClient> http_;
    GMainLoop* loop_;
};

std::optional<double> throughDaemon(const Options& options, const std::string& password) {
    ipc::Request request;
    request.method = ipc::Method::verifyUser;
    request.account = options.account;
    request.userName = options.user;
    request.password.mutableBytes().reserve(ipc::maxSecretBytes);
    request.password.mutableBytes().assign(password);
    auto start = Clock::now();
    auto answer = client::exchange(options.socket, request, std::chrono::seconds(330));
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (auto* error = std::get_if<client::ClientError>(&answer)) {
        std::fprintf(stderr, "psso_daemon_bench: %s\n", error->description.c_str());
        return std::nullopt;
    }
    const auto& reply = std::get<ipc::Reply>(answer);
    if (reply.result != ipc::Result::success) {
        std::fprintf(stderr, "psso_daemon_bench: the daemon answered %s %s\n", ipc::resultName(reply.result),
                     reply.message.c_str());
        return std::nullopt;
    }
    return elapsed;
}

// The hop alone: a status request (connect, peer credentials, the main
// thread's turn, the reply) with no server exchange behind it.
std::optional<double> statusHop(const Options& options) {
    ipc::Request request;
    request.method = ipc::Method::status;
    auto start = Clock::now();
    auto answer = client::exchange(options.socket, request, std::chrono::seconds(30));
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!std::holds_alternative<ipc::Reply>(answer)) return std::nullopt;
    return elapsed;
}

struct Summary {
    double median, p10, p90;
};
Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
    return {at(0.5), at(0.1), at(0.9)};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--socket")
            options.socket = value;
        else if (name == "--state-dir")
            options.stateDir = value;
        else if (name == "--profile")
            options.profile = value;
        else if (name == "--user")
            options.user = value;
        else if (name == "--account")
            options.account = value;
        else if (name == "--runs")
            options.runs = std::stoi(value);
    }
    std::string password;
    std::getline(std::cin, password);
    if (options.socket.empty() || options.stateDir.empty() || options.profile.empty() || options.user.empty() ||
        options.account.empty() || options.runs < 1) {
        std::fprintf(stderr,
                     "usage: psso_daemon_bench --socket PATH --state-dir DIR --profile FILE --user NAME "
                     "--account ACCOUNT [--runs N] < password\n");
        return 2;
    }
    log::setSink(std::make_shared<log::CaptureSink>());  // the plug-in's lines are not part of the measure
    Direct direct(options);

    // Warm-up: connections, caches and the daemon's first request are not measured.
    for (int i = 0; i < 3; ++i) {
        if (!direct.run(password) || !throughDaemon(options, password)) return 1;
    }
    std::vector<double> directTimes, daemonTimes, hopTimes;
    for (int run = 0; run < options.runs; ++run) {
        auto first = run % 2 ? throughDaemon(options, password) : direct.run(password);
        auto second = run % 2 ? direct.run(password) : throughDaemon(options, password);
        auto hop = statusHop(options);
        if (!first || !second || !hop) return 1;
        hopTimes.push_back(*hop);
        directTimes.push_back(run % 2 ? *second : *first);
        daemonTimes.push_back(run % 2 ? *first : *second);
    }
    auto d = summarize(directTimes), s = summarize(daemonTimes);
    std::printf("direct (core in-process): runs %d  median %.2f ms  p10 %.2f ms  p90 %.2f ms\n", options.runs, d.median,
                d.p10, d.p90);
    std::printf("through torvane-pssod:    runs %d  median %.2f ms  p10 %.2f ms  p90 %.2f ms\n", options.runs, s.median,
                s.p10, s.p90);
    auto h = summarize(hopTimes);
    std::printf("status over the socket:   runs %d  median %.2f ms  p10 %.2f ms  p90 %.2f ms\n", options.runs, h.median,
                h.p10, h.p90);
    double ratio = s.median / d.median;
    std::printf("ratio daemon/direct (medians) %.3f: the socket hop costs %+.1f %% (%.2f ms)%s\n", ratio,
                (ratio - 1) * 100, s.median - d.median, ratio < 1.05 ? "" : "  -- over the 5 % budget");
    return 0;
}
