// Network back and wake-up as GIO and logind report them: python3-dbusmock's
// NetworkManager and logind templates on a system bus of the test's own, the
// network monitor told to use NetworkManager (GIO_USE_NETWORK_MONITOR).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/gio/GioConnectivityEvents.h"
#include "tests/support/Process.h"
#include "tests/support/StandInLogind.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

// NetworkManager's connectivity and global state values.
constexpr int connectivityNone = 1;
constexpr int connectivityLimited = 3;
constexpr int connectivityFull = 4;
constexpr int stateDisconnected = 20;
constexpr int stateConnectedSite = 60;
constexpr int stateConnectedGlobal = 70;

// Runs the default main context until the condition holds; false after the bound (a failure bound, not a measure).
template <typename Condition>
bool iterateUntil(Condition condition, std::chrono::seconds bound = 20s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

class StandInNetworkManager {
public:
    explicit StandInNetworkManager(const std::string& bus) : bus_(bus) {
        ProcessOptions options;
        options.setEnv = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_}};
        mock_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "networkmanager"}, options);
        auto ready =
            runProcess({"gdbus", "wait", "--system", "--timeout", "30", "org.freedesktop.NetworkManager"}, options);
        if (ready.status != 0) throw std::runtime_error("the stand-in NetworkManager did not start: " + ready.err);
    }
    // NetworkManager's connectivity and the matching global state, as it announces them.
    void setConnectivity(int connectivity, int state) {
        call("SetConnectivity", connectivity);
        call("SetGlobalConnectionState", state);
    }

private:
    void call(const std::string& method, int value) {
        ProcessOptions options;
        options.setEnv = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_}};
        auto result = runProcess({"gdbus", "call", "--system", "--dest", "org.freedesktop.NetworkManager",
                                  "--object-path", "/org/freedesktop/NetworkManager", "--method",
                                  "org.freedesktop.DBus.Mock." + method, std::to_string(value)},
                                 options);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    std::string bus_;
    std::unique_ptr<BackgroundProcess> mock_;
};

TEST(GioConnectivityEvents, ReportsTheNetworkComingBackAndTheComputerWaking) {
    StandInLogind logind(STAND_IN_SYSTEM_BUS_CONFIG);
    StandInNetworkManager networkManager(logind.address());
    // Read when the process first asks for the bus and the monitor, below.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    ::setenv("GIO_USE_NETWORK_MONITOR", "networkmanager", 1);
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    ASSERT_STREQ(G_OBJECT_TYPE_NAME(monitor), "GNetworkMonitorNM");

    auto events = gio::makeConnectivityEvents();
    int networkUp = 0;
    int resumed = 0;
    events->onNetworkUp = [&] { ++networkUp; };
    events->onResumed = [&] { ++resumed; };

    // The system bus is joined asynchronously: wake until the first wake-up is heard.
    ASSERT_TRUE(iterateUntil([&] {
        logind.prepareForSleep(false);
        for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
        return resumed > 0;
    }));
    // Going to sleep is no wake-up: after "true" then "false", exactly one more.
    int before = resumed;
    logind.prepareForSleep(true);
    logind.prepareForSleep(false);
    ASSERT_TRUE(iterateUntil([&] { return resumed > before; }));
    EXPECT_EQ(resumed, before + 1);

    networkManager.setConnectivity(connectivityNone, stateDisconnected);
    ASSERT_TRUE(iterateUntil([&] { return !g_network_monitor_get_network_available(monitor); }));
    EXPECT_EQ(networkUp, 0);
    networkManager.setConnectivity(connectivityFull, stateConnectedGlobal);
    ASSERT_TRUE(iterateUntil([&] { return networkUp > 0; }));
    EXPECT_EQ(networkUp, 1);
    // A change while the network stays up is no return of it: neither a
    // connectivity change nor the route change the monitor announces.
    networkManager.setConnectivity(connectivityLimited, stateConnectedSite);
    ASSERT_TRUE(
        iterateUntil([&] { return g_network_monitor_get_connectivity(monitor) == G_NETWORK_CONNECTIVITY_LIMITED; }));
    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    EXPECT_EQ(networkUp, 1);

    // Gone, it hears nothing more (a late signal finds no owner).
    events.reset();
    logind.prepareForSleep(false);
    for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(resumed, before + 1);
}

}  // namespace
}  // namespace torvane::testing
