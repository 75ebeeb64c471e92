#pragma once
// A private D-Bus session bus for one test.
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace torvane::testing {

class PrivateBus {
public:
    // launcher: words put before the daemon's command (isolated-run.sh and its
    // options, say), so that the programs the bus starts see what it sees;
    // options: its environment (XDG_DATA_DIRS says where service files are).
    explicit PrivateBus(std::vector<std::string> launcher = {}, const ProcessOptions& options = {})
        : daemon_(withDaemon(std::move(launcher)), options) {
        auto line = daemon_.readLine();
        if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
        address_ = *line;
    }
    const std::string& address() const { return address_; }

private:
    static std::vector<std::string> withDaemon(std::vector<std::string> argv) {
        argv.insert(argv.end(), {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        return argv;
    }

    BackgroundProcess daemon_;
    std::string address_;
};

}  // namespace torvane::testing
