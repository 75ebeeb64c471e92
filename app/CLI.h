#pragma once
// Command-line routing: the dock application, the notify command, or a usage message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "notify/NotifyOptions.h"

namespace torvane::CLI {

inline constexpr std::string_view usageLine = "Usage: TorvaneDesktop notify --url <https url>";

struct Notify {
    NotifyOptions options;
};
struct Usage {
    std::string message;
    std::int32_t status;
};
// What the dock application was asked for. Options it does not know are
// ignored: a launcher or the desktop may add its own.
struct RunGUI {
    std::optional<std::string> openURL;  // --open URL (the desktop entry's %u) or --open=URL
    bool background = false;             // --background: started at login, not by the user
    bool busService = false;             // --gapplication-service: started by D-Bus activation
    bool operator==(const RunGUI&) const = default;
};

// The dock application's window process, started by the primary with its end
// of a socket pair (`--window-process --ipc-fd N`); not for use from outside.
struct WindowProcess {
    std::int32_t ipcFD;
    bool operator==(const WindowProcess&) const = default;
};

using Route = std::variant<Notify, Usage, RunGUI, WindowProcess>;

Route route(const std::vector<std::string>& arguments);

// Writes the message (a newline is appended when missing) with one unbuffered
// write (platform/Text.h). Returns false when nothing could be written.
bool emit(std::string_view message, bool toStderr);

}  // namespace torvane::CLI
