/*
 * Gives a test a login1 service it can steer. The constructor starts a dbus-daemon, reads back the
 * address it prints, starts the mock on that bus and returns only once the org.freedesktop.login1
 * name is owned, so the other methods can be used straight away. Later changes go through call(),
 * which runs gdbus against the same address.
 */
#pragma once
// logind as python3-dbusmock's template has it, on a system bus of our own
// (dbus-daemon with the bus configuration file given). Programs reach it
// through DBUS_SYSTEM_BUS_ADDRESS = address().
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {

class StandInLogind {
public:
    explicit StandInLogind(const std::string& busConfig) {
        using namespace std::chrono_literals;
        ::chmod(dir_.path().c_str(), 0755);
        // mkdtemp made the directory with mode 0700; the wider mode set above lets processes of
        // other users reach the socket inside it. With --print-address=1 the daemon writes its
        // address to standard output, where readLine picks it up.
        daemon_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + busConfig, "--nofork", "--print-address=1",
                                     "--address=unix:path=" + dir_.file("system_bus_socket")});
        auto address = daemon_->readLine(30s);
        if (!address) throw std::runtime_error("system bus did not start");
        address_ = *address;
        ProcessOptions options;
        options.setEnv = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}};
        mock_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, options);
        // A started mock process does not yet mean a name on the bus, so this blocks until the
        // name has an owner, for at most 30 seconds.
        auto ready = runProcess({"gdbus", "wait", "--system", "--timeout", "30", "org.freedesktop.login1"}, options);
        if (ready.status != 0) throw std::runtime_error("the stand-in logind did not start: " + ready.err);
    }

    const std::string& address() const { return address_; }

    void update(const std::string& path, const std::string& interface, const std::string& properties) {
        call(path, "org.freedesktop.DBus.Mock.UpdateProperties", {interface, properties});
    }

    // The manager's PrepareForSleep signal: true before the computer sleeps, false once it woke.
    void prepareForSleep(bool goingToSleep) {
        // The signal's arguments travel as GVariant text, an array of variants: true becomes
        // [<true>], with "b" as the signature.
        call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.EmitSignal",
             {"org.freedesktop.login1.Manager", "PrepareForSleep", "b",
              std::string("[<") + (goingToSleep ? "true" : "false") + ">]"});
    }

    // ASSERT_EQ returns from this method only: after a failed call the test is marked as failed,
    // but the calling code goes on.
    void call(const std::string& path, const std::string& method, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"gdbus",         "call", "--system", "--dest", "org.freedesktop.login1",
                                      "--object-path", path,   "--method", method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        options.setEnv = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}};
        auto result = runProcess(argv, options);
        ASSERT_EQ(result.status, 0) << method << ": " << result.err;
    }

private:
    TempDir dir_;
    std::string address_;
    // Members are destroyed in reverse order: the mock goes before the daemon, and the directory
    // with the socket goes last.
    std::unique_ptr<BackgroundProcess> daemon_, mock_;
};

}  // namespace torvane::testing
