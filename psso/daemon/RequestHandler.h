#pragma once
// Runs each request of the socket on the main thread with the plug-in's core:
// one controller per request, one login manager per request over the shared
// state directory. Requests of different accounts interleave at their network
// waits; the socket server lets one request per account (and one device
// request) in at a time.
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/MainLoop.h"
#include "psso/daemon/DaemonLoginManager.h"
#include "psso/daemon/ExchangeRecorder.h"
#include "psso/daemon/LoginChecks.h"
#include "psso/daemon/StateStore.h"
#include "psso/ipc/Protocol.h"

namespace torvane::psso::daemon {

// Who asked, from the socket's peer credentials.
struct Caller {
    unsigned uid = 0;
    std::string account;  // the uid's account name; empty when it has none
};

class RequestHandler {
public:
    struct Environment {
        std::shared_ptr<MainLoop> mainLoop;
        std::shared_ptr<ExchangeRecorder> http;
        std::shared_ptr<StateStore> state;
        std::string profilePath;
        std::string productUUIDPath = "/sys/class/dmi/id/product_uuid";
        std::string machineIDPath = "/etc/machine-id";
    };
    explicit RequestHandler(Environment environment);

    using Done = std::function<void(ipc::Reply)>;
    // Main thread. `done` is called once, on the main thread. The returned
    // function (main thread) abandons the request when its client went away;
    // `done` is then called with "failed".
    std::function<void()> handle(const Caller& caller, std::shared_ptr<ipc::Request> request, Done done);

    // The account a request is for, or the reason it is refused. Any thread.
    static std::variant<std::string, ipc::Reply> authorize(const Caller& caller, const ipc::Request& request);

private:
    void registerDevice(Profile profile, bool repair, Done done);
    std::function<void()> registerUser(Profile profile, const std::string& account,
                                       std::shared_ptr<ipc::Request> request, Done done);
    void unregisterUser(const std::string& account, Done done);
    ipc::Reply status(const Caller& caller) const;
    ipc::Reply checkAccount(const std::string& account) const;
    std::function<void()> checkPassword(const std::string& account, std::shared_ptr<ipc::Request> request, Done done);

    Environment environment_;
    FailureLimiter failures_;
};

}  // namespace torvane::psso::daemon
