/*
 * Carries out the daemon's requests: authorize settles which account a caller may act on, and
 * handle passes the request to the method for it. Status, account checks and unregistering are
 * answered on the spot. Registrations and password checks build a controller and a login manager
 * of their own, go on after handle has returned, and answer through a callback that works once.
 * What handle returns cancels a user registration or password check still under way. Requests
 * share the state store, the exchange recorder and the limiter of wrong passwords.
 */
#include "psso/daemon/RequestHandler.h"

#include <openssl/crypto.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>

#include "BuildConfig.h"
#include "psso/AuthenticationViewController.h"
#include "psso/DeviceUUID.h"
#include "psso/KeyEncoding.h"
#include "psso/UserRegistrationError.h"
#include "psso/daemon/DaemonLoginManager.h"
#include "psso/daemon/RelayView.h"

namespace torvane::psso::daemon {
namespace {

using nlohmann::json;

const log::Logger& daemonLog() {
    static const log::Logger logger(std::string(build::AppIdentifier) + ".pssod", "daemon");
    return logger;
}

// The third member starts empty; callers with more to tell set outcome or status on the reply
// afterwards.
ipc::Reply reply(ipc::Result result, std::string message = {}) { return ipc::Reply{result, std::move(message), {}}; }

// Results without a case of their own count as failed.
ipc::Result resultOf(RegistrationResult result) {
    switch (result) {
        case RegistrationResult::success: return ipc::Result::success;
        case RegistrationResult::userInterfaceRequired: return ipc::Result::userInterfaceRequired;
        default: return ipc::Result::failed;
    }
}

// Calls `done` once, whatever calls it first.
std::shared_ptr<RequestHandler::Done> once(RequestHandler::Done done) {
    // The callers share one holder, and with it one `done`. Copies of the function itself would
    // each carry their own `done` and could each answer.
    auto holder = std::make_shared<RequestHandler::Done>();
    *holder = [holder, done = std::move(done)](ipc::Reply value) mutable {
        if (!done) return;
        auto call = std::move(done);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly. This
        // happens before the call, so a second answer given from inside `call` finds nothing to
        // do.
        done = nullptr;
        call(std::move(value));
    };
    return holder;
}

// A missing file and one that is not JSON both give null, so callers test is_object() before they
// read members. A StateError from the store passes through.
json readJSON(const StateStore& state, const std::string& name) {
    auto bytes = state.read(name);
    if (!bytes) return nullptr;
    json document = json::parse(*bytes, nullptr, false);
    return document.is_discarded() ? json(nullptr) : document;
}

// The HTTP client of one password check: remembers the token endpoint's status.
class TokenStatus final : public HttpClient {
public:
    explicit TokenStatus(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {}
    void send(HttpRequest request, std::function<void(HttpResult)> completion) override {
        // Tested here because the request is moved away in the next statement.
        bool token = request.url.ends_with("/token");
        http_->send(std::move(request), [this, token, completion = std::move(completion)](HttpResult result) {
            // Stored before the completion runs, so the completion can read the status of the
            // answer it is handed. A transport error leaves the value as it was.
            if (auto* response = std::get_if<HttpResponse>(&result); response && token) status.store(response->status);
            completion(std::move(result));
        });
    }
    // Stays 0 until the token endpoint has answered. Atomic because the HTTP client completes on
    // its own thread while the check is handled on the main thread.
    std::atomic<long> status{0};

private:
    std::shared_ptr<HttpClient> http_;
};

// One check-password request on the main thread.
struct PasswordCheck {
    std::string account;
    std::string loginUserName;
    ipc::Secret password;
    int offlineDays = ipc::defaultOfflineDays;
    // A steady clock, so that the logged duration does not jump when the system time is set.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::shared_ptr<Task> task = std::make_shared<Task>();
    std::shared_ptr<TokenStatus> http;
    std::shared_ptr<AuthenticationViewController> controller;
    std::unique_ptr<Timer> timer;
    // Set by the first outcome. The server's answer, the time-out and the client's leaving compete
    // for it, and the later ones must find it set and do nothing.
    bool finished = false;
};

// Wall-clock time, unlike the limiter's steady clock: verifiedAt is stored in a file and must
// still mean something after a restart.
long long secondsSinceEpoch() { return static_cast<long long>(std::time(nullptr)); }

// The server's answer to a password, in the account's login record: an accepted
// password leaves a verifier of itself, a refused one takes the old verifier away.
void recordOnlineAnswer(const StateStore& state, const PasswordCheck& check, bool accepted, long status) {
    LoginRecord record = readLoginRecord(state, check.account).value_or(LoginRecord{});
    record.loginUserName = check.loginUserName;
    record.lastOnlineCheck = timestampNow();
    record.lastOnlineResult = accepted ? "accepted" : "rejected";
    record.httpStatus = status;
    // Cleared for both answers, so a refused password leaves no verifier and an accepted one
    // replaces it together with its time.
    record.verifier.reset();
    record.verifiedAt = 0;
    if (accepted) {
        // A StateError from here or from the write goes to checkPassword, which logs it and leaves
        // its verdict to the client unchanged.
        record.verifier = makeVerifier(check.password.bytes());
        record.verifiedAt = secondsSinceEpoch();
    }
    writeLoginRecord(state, check.account, record);
}

}  // namespace

RequestHandler::RequestHandler(Environment environment) : environment_(std::move(environment)) {}

// Gives the account to act on, or the reply that refuses the request. The tests on the uid come
// first, so a caller without the right learns nothing about the account it named.
std::variant<std::string, ipc::Reply> RequestHandler::authorize(const Caller& caller, const ipc::Request& request) {
    switch (request.method) {
        // An account named in the request is ignored here; status() itself limits what the caller
        // sees.
        case ipc::Method::status: return caller.account;
        case ipc::Method::registerDevice:
            if (caller.uid != 0) return reply(ipc::Result::refused, "only root may register the device");
            // Device registration concerns no account, and handle does not use the empty name.
            return std::string();
        case ipc::Method::checkAccount:
        case ipc::Method::checkPassword:
            // The login process runs as root; nobody else may try passwords here.
            if (caller.uid != 0) return reply(ipc::Result::refused, "only root may check a password");
            // Root still has to pass the account name test below.
            break;
        default: break;
    }
    // For example, uid 1000 with account alice is refused when it names bob, but may name alice or
    // nobody; root may name either.
    if (request.account && *request.account != caller.account && caller.uid != 0) {
        return reply(ipc::Result::refused, "only root may name another account than its own");
    }
    // A request without an account means the caller's own. The name goes on to form file names in
    // the state directory, so it must pass isAccountName whichever way it came.
    std::string account = request.account.value_or(caller.account);
    if (!ipc::isAccountName(account)) return reply(ipc::Result::refused, "the caller has no usable account name");
    return account;
}

// The returned function is for a client that goes away. Where the answer has already been given,
// and for the device registration, it does nothing.
std::function<void()> RequestHandler::handle(const Caller& caller, std::shared_ptr<ipc::Request> request, Done done) {
    auto account = authorize(caller, *request);
    if (auto* refusal = std::get_if<ipc::Reply>(&account)) {
        done(*refusal);
        return [] {};
    }
    // Refers to a local variable, so work that goes on after this method returns needs its own
    // copy, as checkPassword makes in check->account.
    const std::string& name = std::get<std::string>(account);
    try {
        switch (request->method) {
            case ipc::Method::status: done(status(caller)); return [] {};
            case ipc::Method::unregisterUser: unregisterUser(name, std::move(done)); return [] {};
            case ipc::Method::checkAccount: done(checkAccount(name)); return [] {};
            // Gets no profile from here: it loads one itself, because without a profile it can
            // still decide by the offline verifier.
            case ipc::Method::checkPassword: return checkPassword(name, request, std::move(done));
            case ipc::Method::registerDevice: {
                // Loaded in a statement of its own, before `done` is moved away, so that a
                // StateError from it can still be answered in the catch below.
                auto profile = Profile::load(environment_.profilePath);
                registerDevice(std::move(profile), request->repair, std::move(done));
                return [] {};
            }
            case ipc::Method::registerUser:
            case ipc::Method::verifyUser: {
                auto profile = Profile::load(environment_.profilePath);
                return registerUser(std::move(profile), name, request, std::move(done));
            }
        }
    } catch (const StateError& e) {
        daemonLog().error(std::string("request failed: ") + e.what());
        done(reply(ipc::Result::failed, e.what()));
    }
    return [] {};
}

// Runs the core's device registration without a user account, writes the result to the device
// registration file that status() reads, and then answers the client.
void RequestHandler::registerDevice(Profile profile, bool repair, Done done) {
    AuthenticationViewController::Environment core;
    core.mainLoop = environment_.mainLoop;
    core.http = environment_.http;
    core.view = std::make_shared<RelayView>();
    core.productUUIDPath = environment_.productUUIDPath;
    core.machineIDPath = environment_.machineIDPath;
    auto controller = AuthenticationViewController::create(std::move(core));
    auto loginManager = std::make_shared<DaemonLoginManager>(environment_.state, std::move(profile), std::nullopt);
    // Must come before the registration begins: the callback reads last() and would otherwise
    // report the status or error of an earlier attempt.
    environment_.http->clear();
    auto state = environment_.state;
    auto recorder = environment_.http;
    auto finish = once(std::move(done));
    // The callback holds the controller, which keeps it alive after this method returns.
    controller->beginDeviceRegistration(
        loginManager, repair ? RequestOptions::registrationRepair : 0,
        [controller, state, recorder, finish](RegistrationResult result) {
            auto exchange = recorder->last();
            json record = {{"result", result == RegistrationResult::success ? "success" : "failed"},
                           {"time", timestampNow()},
                           {"httpStatus", exchange.httpStatus ? json(*exchange.httpStatus) : json(nullptr)}};
            std::string error;
            // The most specific cause wins: the logged error line, then the status, such as "the
            // server answered HTTP 503", then a general text. After a success no error is
            // reported, even if the recorder holds one.
            if (result != RegistrationResult::success) {
                if (exchange.lastError) {
                    error = *exchange.lastError;
                } else if (exchange.httpStatus) {
                    error = "the server answered HTTP " + std::to_string(*exchange.httpStatus);
                } else {
                    error = "device registration failed";
                }
            }
            record["lastError"] = error.empty() ? json(nullptr) : json(error);
            // The keys this result is about: a later repair makes the device unregistered.
            auto signing = DaemonLoginManager::storedKey(*state, KeyType::sharedDeviceSigning);
            // status() compares this ID with the key stored at that time. If a repair replaces key
            // A by key B, a recorded success for A no longer counts as registered.
            record["signingKeyID"] = keyID(signing.get());
            try {
                // A failure to write is logged and does not change the reply, since the
                // registration itself has already ended.
                state->write(deviceRegistrationFile, record.dump(2) + "\n");
            } catch (const StateError& e) {
                daemonLog().error(std::string("cannot record the device registration: ") + e.what());
            }
            (*finish)(reply(resultOf(result), error));
        });
}

// Serves both halves of an interactive registration. register-user runs until the core wants to
// present its form, answers `form` and ends; verify-user starts a new registration, lets the
// presentation succeed at once and submits the credentials the client collected. Nothing of the
// first controller is carried over to the second.
std::function<void()> RequestHandler::registerUser(Profile profile, const std::string& account,
                                                   std::shared_ptr<ipc::Request> request, Done done) {
    auto view = std::make_shared<RelayView>();
    AuthenticationViewController::Environment core;
    core.mainLoop = environment_.mainLoop;
    core.http = environment_.http;
    core.view = view;
    core.productUUIDPath = environment_.productUUIDPath;
    core.machineIDPath = environment_.machineIDPath;
    auto controller = AuthenticationViewController::create(std::move(core));
    auto loginManager = std::make_shared<DaemonLoginManager>(environment_.state, std::move(profile), account);
    auto finish = once(std::move(done));
    // The callbacks below are stored in the view and the login manager that the controller is
    // given. Strong pointers there would let the controller keep itself alive.
    std::weak_ptr<AuthenticationViewController> weakController = controller;
    auto mainLoop = environment_.mainLoop;

    // Ends the pending interactive registration without a result, as the
    // system's cancellation does, and answers the client.
    auto abandon = [weakController, mainLoop, finish](ipc::Reply answer) {
        (*finish)(std::move(answer));
        // Posted, not called directly, because abandon runs inside a callback from the core, which
        // should return before it is cancelled. The answer is already given, so a result that the
        // cancellation brings finds `finish` used up.
        mainLoop->post([weakController] {
            if (auto c = weakController.lock()) c->registrationDidCancel();
        });
    };

    bool verify = request->method == ipc::Method::verifyUser;
    if (verify) {
        loginManager->hideSavedUser = true;
        // There is no window to wait for: a null exception tells the core that the presentation
        // succeeded.
        loginManager->onPresent = [](std::function<void(std::exception_ptr)> completion) { completion(nullptr); };
        view->onForm = [request, abandon, mainLoop](std::shared_ptr<RelayForm> form) {
            // An error on the form ends this registration. The client gets the message with
            // `retry` and needs a new verify-user request for another attempt.
            form->onShowError = [abandon](const std::string& message) { abandon(reply(ipc::Result::retry, message)); };
            // Submitted once the core has wired the form (after addRegistrationForm returns).
            mainLoop->post([form, request] {
                if (form->onSubmit) form->onSubmit(*request->userName, request->password.bytes());
                // Must follow onSubmit, which reads the password from this same buffer.
                OPENSSL_cleanse(request->password.mutableBytes().data(), request->password.bytes().size());
                request->password.wipe();
            });
        };
    } else {
        // The client shows the form and comes back with verify-user.
        loginManager->onPresent = [abandon](std::function<void(std::exception_ptr)>) {
            // The presentation's completion is not called; the registration ends through the
            // cancellation that abandon posts.
            abandon(reply(ipc::Result::form));
        };
    }

    // verify-user is interactive in any case, register-user only on request. Without the option
    // the core can report userInterfaceRequired, which resultOf passes to the client.
    unsigned long options = (verify || request->interaction) ? RequestOptions::userInteractionEnabled : 0;
    // For verify-user the name arrives with the submitted form instead.
    std::optional<std::string> userName = verify ? std::nullopt : request->userName;
    controller->beginUserRegistration(loginManager, userName, 1, options,
                                      [controller, finish](RegistrationResult result) {
                                          if (result == RegistrationResult::success) {
                                              // Tells the controller of the completion before the
                                              // client gets its answer.
                                              controller->registrationDidComplete();
                                          }
                                          (*finish)(reply(resultOf(result)));
                                      });
    // Cancels the core first. If that makes the core report a result, the client gets that one;
    // otherwise it gets "cancelled". After an earlier answer the second line has no effect.
    return [weakController, finish] {
        if (auto c = weakController.lock()) c->registrationDidCancel();
        (*finish)(reply(ipc::Result::failed, "cancelled"));
    };
}

void RequestHandler::unregisterUser(const std::string& account, Done done) {
    // Only this file decides the reply. The login record is removed in either case, so one left
    // without a registration goes too.
    bool removed = environment_.state->remove(std::string(usersDirectory) + "/" + userFileName(account));
    // The account's offline verifier goes with its registration.
    removeLoginRecord(*environment_.state, account);
    daemonLog().notice(removed ? "unregister-user: removed an account's user login configuration"
                               : "unregister-user: the account was not registered");
    done(removed ? reply(ipc::Result::success) : reply(ipc::Result::failed, "the account is not registered"));
}

ipc::Reply RequestHandler::status(const Caller& caller) const {
    const StateStore& state = *environment_.state;
    json device = readJSON(state, deviceRegistrationFile);
    auto signing = DaemonLoginManager::storedKey(state, KeyType::sharedDeviceSigning);
    auto encryption = DaemonLoginManager::storedKey(state, KeyType::sharedDeviceEncryption);
    std::string signingID = keyID(signing.get());
    // Registered means that the last attempt succeeded and that its key is still the stored one.
    // The test for an empty ID keeps two absent keys from matching each other. Without a readable
    // device file the members taken from it are null.
    json summary = {
        {"registered", device.is_object() && device.value("result", "") == "success" &&
                           device.value("signingKeyID", "") == signingID && !signingID.empty()},
        {"lastResult", device.is_object() ? device.value("result", json(nullptr)) : json(nullptr)},
        {"lastAttempt", device.is_object() ? device.value("time", json(nullptr)) : json(nullptr)},
        {"httpStatus", device.is_object() ? device.value("httpStatus", json(nullptr)) : json(nullptr)},
        {"lastError", device.is_object() ? device.value("lastError", json(nullptr)) : json(nullptr)},
        {"signingKeyID", signingID.empty() ? json(nullptr) : json(signingID)},
        {"encryptionKeyID", encryption ? json(keyID(encryption.get())) : json(nullptr)},
        {"deviceUUID", deviceUUID(environment_.productUUIDPath, environment_.machineIDPath)},
    };
    json users = json::object();
    for (const auto& file : state.list(usersDirectory)) {
        // Names that are not those of user files give no account and are passed over.
        auto account = accountOfUserFile(file);
        if (!account) continue;
        // Everyone sees their own account; only root sees the others.
        if (caller.uid != 0 && *account != caller.account) continue;
        json user = readJSON(state, std::string(usersDirectory) + "/" + file);
        if (!user.is_object() || !user.contains("loginUserName")) continue;
        json entry = {{"loginUserName", user["loginUserName"]},
                      {"registeredAt", user.value("registeredAt", json(nullptr))},
                      {"lastOnlineCheck", nullptr},
                      {"lastOnlineResult", nullptr},
                      {"offlineVerifier", false}};
        // Whether an offline verifier exists, never its value.
        try {
            // A record that cannot be read is logged, and the entry keeps the defaults above, so
            // one bad file does not spoil the status of the other accounts.
            if (auto record = readLoginRecord(state, *account)) {
                entry["lastOnlineCheck"] = record->lastOnlineCheck ? json(*record->lastOnlineCheck) : json(nullptr);
                entry["lastOnlineResult"] = record->lastOnlineResult ? json(*record->lastOnlineResult) : json(nullptr);
                // A verifier made under another identity provider name does not count, as in
                // checkPassword. Its age is not tested here, so true does not mean that an offline
                // check would still accept it.
                entry["offlineVerifier"] =
                    record->verifier.has_value() && record->loginUserName == user["loginUserName"];
            }
        } catch (const StateError& e) {
            daemonLog().error(std::string("status: ") + e.what());
        }
        users[*account] = entry;
    }
    ipc::Reply answer = reply(ipc::Result::success);
    answer.status = {{"device", summary},
                     {"loginConfiguration", readJSON(state, loginConfigurationFile)},
                     {"userLoginConfigurations", users}};
    return answer;
}

// Reads the stored configuration without asking the server, so an empty profile is enough. The
// result is success either way; the outcome carries the finding.
ipc::Reply RequestHandler::checkAccount(const std::string& account) const {
    DaemonLoginManager manager(environment_.state, Profile{}, account);
    ipc::Reply answer = reply(ipc::Result::success);
    answer.outcome = manager.userLoginConfiguration() ? "registered" : "notRegistered";
    return answer;
}

// The server decides when it answers; the offline verifier when it cannot be
// asked (no answer within the time-out, a transport error, a status other
// than 2xx and 401, no usable profile or keys). Only a 401 is a wrong password.
std::function<void()> RequestHandler::checkPassword(const std::string& account, std::shared_ptr<ipc::Request> request,
                                                    Done done) {
    auto check = std::make_shared<PasswordCheck>();
    check->account = account;
    // Moved, not copied, so that the check holds the password and conclude can wipe it there.
    check->password = std::move(request->password);
    check->offlineDays = request->offlineDays;
    auto finish = once(std::move(done));
    auto state = environment_.state;
    FailureLimiter* failures = &failures_;  // the handler lives as long as the daemon

    // afterReply runs once the answer is on its way to the client (whose
    // connection thread writes it), with the password still at hand.
    auto conclude = [check, finish](const std::string& outcome, const std::string& server,
                                    const std::function<void()>& afterReply = {}) {
        // The first outcome wins; whatever arrives later stops here and cannot answer or log
        // again.
        if (check->finished) return;
        check->finished = true;
        check->timer.reset();
        // The credentials callback looks at this flag too and returns without touching the record
        // or the limiter.
        check->task->cancel();
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - check->started);
        daemonLog().notice("check-password: account " + check->account + ": " + outcome + " (" + server + ", " +
                           std::to_string(took.count()) + " ms)");
        // Success means that the check was carried out, even for a rejected password. The verdict
        // is in the outcome.
        ipc::Reply answer = reply(ipc::Result::success);
        answer.outcome = outcome;
        (*finish)(std::move(answer));
        if (afterReply) afterReply();
        // Comes last because afterReply may still need the password to make the verifier.
        check->password.wipe();
    };
    // The offline rule: a verifier of the same identity-provider name, younger than the limit.
    auto offline = [check, state, failures, conclude](const std::string& server) {
        if (check->finished) return;
        // Stays empty when the store fails, which leads to "unavailable" below.
        std::optional<LoginRecord> record;
        try {
            record = readLoginRecord(*state, check->account);
        } catch (const StateError& e) {
            daemonLog().error(std::string("check-password: ") + e.what());
        }
        long long age = secondsSinceEpoch() - (record ? record->verifiedAt : 0);
        // With offlineDays 7 the limit is 604800 seconds: a verifier 604799 seconds old is usable,
        // one of 604800 is not. An age down to -300 allows for a clock set back by up to five
        // minutes; a time further ahead is refused. The cast makes the product 64 bits wide, as an
        // int would overflow beyond 24855 days.
        bool usable = record && record->verifier && record->loginUserName == check->loginUserName && age >= -300 &&
                      age < static_cast<long long>(check->offlineDays) * 86400;
        if (!usable) {
            // Says nothing about the password, so it does not count as a failure.
            conclude("unavailable", server + "; no usable offline verifier");
        } else if (matchesVerifier(check->password.bytes(), *record->verifier)) {
            failures->succeeded(check->account);
            conclude("acceptedOffline", server + "; offline verifier matched");
        } else {
            // Offline failures count towards the same limit as refusals by the server, so being
            // offline gives no extra attempts.
            failures->failed(check->account, FailureLimiter::Clock::now());
            conclude("rejected", server + "; offline verifier did not match");
        }
    };

    DaemonLoginManager registration(state, Profile{}, account);
    auto configuration = registration.userLoginConfiguration();
    if (!configuration || configuration->loginUserName.empty()) {
        conclude("notRegistered", "server not asked");
        return [] {};
    }
    // Must be set before the first call of `offline`, which compares it with the name in the
    // record.
    check->loginUserName = configuration->loginUserName;
    // Asked before the server or the verifier is used, so a right password is held back as well. A
    // throttled request is not counted as a failure and does not lengthen the wait.
    if (failures_.throttled(account, FailureLimiter::Clock::now())) {
        conclude("throttled", "server not asked; too many wrong passwords in the last minute");
        return [] {};
    }
    std::optional<Profile> profile;
    try {
        profile = Profile::load(environment_.profilePath);
    } catch (const StateError& e) {
        daemonLog().error(std::string("check-password: ") + e.what());
        offline("server not asked: no usable profile");
        return [] {};
    }

    // One wrapper for each check, so that the status read later belongs to this check and not to
    // another request.
    check->http = std::make_shared<TokenStatus>(environment_.http);
    // Unlike the registrations, this sets no view: the password goes straight to
    // verifyIdPCredentials and not through a form.
    AuthenticationViewController::Environment core;
    core.mainLoop = environment_.mainLoop;
    core.http = check->http;
    core.productUUIDPath = environment_.productUUIDPath;
    core.machineIDPath = environment_.machineIDPath;
    check->controller = AuthenticationViewController::create(std::move(core));
    auto loginManager = std::make_shared<DaemonLoginManager>(state, std::move(*profile), account);

    std::weak_ptr<PasswordCheck> weak = check;
    // Scheduled before the credentials are sent, so that an answer given within that call already
    // finds the timer and can drop it.
    check->timer = environment_.mainLoop->schedule(std::chrono::seconds(request->timeoutSeconds), [weak, offline] {
        auto running = weak.lock();
        if (!running || running->finished) return;
        // From here on a late answer from the server is ignored, and the offline verifier decides.
        running->task->cancel();
        offline("server did not answer in time");
    });

    check->controller->verifyIdPCredentials(
        check->loginUserName, check->password.bytes(), loginManager, check->task,
        [check, state, failures, conclude, offline](std::exception_ptr error) {
            // An answer after the time-out or after the client has left must change neither the
            // record nor the failure count.
            if (check->finished || check->task->cancelled) return;
            long status = check->http->status.load();
            // A status of 0 means that the token endpoint gave no HTTP answer, so the log text
            // names none.
            std::string server = status ? "server HTTP " + std::to_string(status) : std::string("server");
            if (!error) {
                failures->succeeded(check->account);
                // The verifier's hash costs about as much as the exchange itself: the login
                // goes on meanwhile. Requests queue behind it on this thread, so the next
                // check of the account sees the new record.
                conclude("accepted", server, [&] {
                    // The captured references are still valid, because conclude calls this before
                    // it returns and before it wipes the password.
                    try {
                        recordOnlineAnswer(*state, *check, true, status);
                    } catch (const StateError& e) {
                        daemonLog().error(std::string("check-password: cannot keep the offline verifier: ") + e.what());
                    }
                });
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const UserRegistrationError& e) {
                if (e.kind() == UserRegistrationError::Kind::invalidCredentials) {
                    // The server refused this password: the verifier of an older one goes.
                    try {
                        // Written before the reply, unlike an accepted password: there is no hash
                        // to wait for, and the old verifier is dealt with before the client hears
                        // of the refusal.
                        recordOnlineAnswer(*state, *check, false, status);
                    } catch (const StateError& stateError) {
                        daemonLog().error(std::string("check-password: ") + stateError.what());
                    }
                    failures->failed(check->account, FailureLimiter::Clock::now());
                    conclude("rejected", server);
                    return;
                }
                // Any other kind of error is no verdict on the password. A server error is logged
                // with its status, for example "server HTTP 503", the others with their
                // description.
                offline(e.kind() == UserRegistrationError::Kind::server ? server
                                                                        : "server unreachable: " + e.description());
            } catch (const std::exception& e) {
                // Errors of other types do not count against the password either; the offline
                // verifier decides.
                offline(std::string("server not asked: ") + e.what());
            }
        });
    // Ends a check still under way: conclude cancels the task, wipes the password and logs
    // "abandoned". No failure is counted.
    return [check, conclude] {
        if (check->finished) return;
        conclude("abandoned", "the client went away");
    };
}

}  // namespace torvane::psso::daemon
