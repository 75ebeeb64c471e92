#pragma once
// tinyproxy on a loopback port with a configuration and log of its own, for
// tests whose requests must pass through a proxy. It runs in a mount
// namespace of its own whose /etc/hosts names proxiedHost: only the proxy can
// resolve that name, so a server reached under it is reachable through the
// proxy alone. Needs root (inside isolated-run.sh the tests are).
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {

constexpr const char* proxiedHost = "proxied.torvane.test";

class TinyproxyProcess {
public:
    // basicAuth: "user password" the proxy asks for (407 without them), or empty.
    explicit TinyproxyProcess(const std::string& basicAuth = {}) : port_(closedLoopbackPort()) {
        const std::string hosts =
            dir_.write("hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + proxiedHost + "\n");
        std::string config = "Port " + std::to_string(port_) +
                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Info\nLogFile \"" + log_() +
                             "\"\n";
        if (!basicAuth.empty()) config += "BasicAuth " + basicAuth + "\n";
        const std::string conf = dir_.write("tinyproxy.conf", config);
        process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/hosts && exec tinyproxy -d -c \"$1\"", hosts, conf});
        if (!eventually([&] { return log().find("Accepting connections") != std::string::npos; },
                        std::chrono::seconds(20), std::chrono::milliseconds(50))) {
            throw std::runtime_error("tinyproxy did not start: " + log());
        }
    }

    // "http://127.0.0.1:PORT", or with user information when given.
    std::string url(const std::string& userInfo = {}) const {
        return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }

    std::string log() const {
        std::ifstream in(log_());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // How many tunnels were asked for to host:port.
    int connectsTo(const std::string& hostPort) const {
        const std::string line = "CONNECT " + hostPort + " ";
        std::string text = log();
        int count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }

private:
    std::string log_() const { return dir_.file("tinyproxy.log"); }

    TempDir dir_;
    int port_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace torvane::testing
