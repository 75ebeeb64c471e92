#pragma once
// A private D-Bus session bus for one test.
#include <stdexcept>
#include <string>

#include "tests/support/Process.h"

namespace torvane::testing {

class PrivateBus {
public:
    PrivateBus() : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
        auto line = daemon_.readLine();
        if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
        address_ = *line;
    }
    const std::string& address() const { return address_; }

private:
    BackgroundProcess daemon_;
    std::string address_;
};

}  // namespace torvane::testing
