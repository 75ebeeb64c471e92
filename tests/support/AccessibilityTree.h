#pragma once
// Questions to the accessibility (AT-SPI) tree of the session bus, asked the
// way a screen reader sees it, through tests/support/atspi_tree.py.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Process.h"

namespace torvane::testing {

struct AccessibleQuery {
    std::string role;                 // AT-SPI's role name, e.g. "notification", "push button"
    std::string name;                 // the accessible name, exactly
    std::string text;                 // within the node's text (or name)
    std::vector<std::string> states;  // e.g. "busy"; none: the node must be showing
    std::string app;                  // the application's accessible name; empty: any
    double timeoutSeconds = 30;
};

inline std::vector<std::string> accessibleQueryArguments(const char* command, const AccessibleQuery& query) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tests/support/atspi_tree.py",
                                  command, "--timeout", std::to_string(query.timeoutSeconds)};
    auto add = [&](const char* option, const std::string& value) {
        if (value.empty()) return;
        argv.push_back(option);
        argv.push_back(value);
    };
    add("--app", query.app);
    add("--role", query.role);
    add("--name", query.name);
    add("--text", query.text);
    for (const auto& state : query.states) add("--state", state);
    return argv;
}

// Waits for a node matching the query (or, gone, for none to be left); on
// failure the message carries the tree as it was. `env` reaches the helper
// (the session bus's address when the test process has another).
inline ::testing::AssertionResult accessibleNode(const AccessibleQuery& query, bool gone = false,
                                                 const std::map<std::string, std::string>& env = {}) {
    auto argv = accessibleQueryArguments("find", query);
    if (gone) argv.push_back("--gone");
    ProcessOptions options;
    options.setEnv = env;
    options.bound = std::chrono::milliseconds(static_cast<long>(query.timeoutSeconds * 1000) + 30000);
    auto result = runProcess(argv, options);
    if (result.status == 0) return ::testing::AssertionSuccess() << result.out;
    return ::testing::AssertionFailure() << (gone ? "still in the tree: " : "not in the tree: ") << query.role << " "
                                         << '"' << query.name << "\" " << query.text << "\n"
                                         << result.out << result.err;
}

inline ::testing::AssertionResult inAccessibilityTree(const AccessibleQuery& query,
                                                      const std::map<std::string, std::string>& env = {}) {
    return accessibleNode(query, false, env);
}

inline ::testing::AssertionResult goneFromAccessibilityTree(const AccessibleQuery& query,
                                                            const std::map<std::string, std::string>& env = {}) {
    return accessibleNode(query, true, env);
}

// A private session bus carrying the accessibility bus (at-spi2-core's
// launcher, which starts the bus and its registry): programs given env() speak
// to screen readers, and the questions above reach them with the same env().
class AccessibilityBus {
public:
    AccessibilityBus()
        : launcher_({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, launcherOptions(session_)) {
        bool ready = eventually(
            [&] {
                ProcessOptions options;
                options.setEnv = env();
                options.bound = std::chrono::seconds(10);
                auto reply = runProcess({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                         "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
                                        options);
                return reply.status == 0 && reply.out.find("unix:") != std::string::npos;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(100));
        if (!ready) throw std::runtime_error("the accessibility bus did not start");
    }
    // The session bus, and no switch turning the toolkits' bridge off.
    std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", session_.address()}}; }

private:
    static ProcessOptions launcherOptions(const PrivateBus& session) {
        ProcessOptions options;
        options.setEnv = {{"DBUS_SESSION_BUS_ADDRESS", session.address()}};
        return options;
    }
    PrivateBus session_;
    BackgroundProcess launcher_;
};

}  // namespace torvane::testing
