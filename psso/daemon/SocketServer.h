#pragma once
// The daemon's socket: a listener thread that accepts, and one short-lived
// thread per connection that reads the request (bounded in size, nesting and
// time), takes the caller from SO_PEERCRED, waits its turn for the account,
// hands the request to the main thread and writes the reply. A client that
// hangs up while its request runs has it abandoned.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/MainLoop.h"
#include "platform/UniqueFd.h"
#include "psso/daemon/RequestHandler.h"

namespace torvane::psso::daemon {

class SocketServer {
public:
    struct Limits {
        std::chrono::seconds readRequest{10};
        std::chrono::seconds writeReply{10};
        // Longer than any run of the core's requests (three 60-second exchanges).
        std::chrono::seconds exchange{300};
        int connections = 64;
    };
    SocketServer(UniqueFd listener, std::shared_ptr<MainLoop> mainLoop, std::shared_ptr<RequestHandler> handler,
                 Limits limits);
    ~SocketServer();  // stops accepting
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    void start();

private:
    void acceptLoop();
    void serve(UniqueFd connection);
    std::shared_ptr<std::mutex> turnFor(const std::string& key);

    UniqueFd listener_;
    UniqueFd stopRead_, stopWrite_;
    std::shared_ptr<MainLoop> mainLoop_;
    std::shared_ptr<RequestHandler> handler_;
    Limits limits_;
    std::thread acceptor_;
    std::atomic<int> active_{0};
    std::mutex turnsMutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> turns_;
};

// A listening socket at the path (its directory made 0755 when missing; a
// stale socket replaced), mode 0666: who may do what is decided per request.
UniqueFd listenAt(const std::string& path);

}  // namespace torvane::psso::daemon
