#pragma once
// The page bridge: what a toast page may post on the channel "torvaneDesktop"
// and how one posted body is read. The frame and origin of the sender are
// checked by ToastWindow before the body is looked at.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace torvane::ToastBridge {

inline constexpr std::string_view bridgeChannel = "torvaneDesktop";

// The name of the message the web-process extension sends with each post, and
// of the one it sends once per page to say it is loaded.
inline constexpr const char* postMessageName = "torvane.bridge.post";
inline constexpr const char* helloMessageName = "torvane.bridge.hello";

struct Ready {};
struct Primary {
    std::optional<std::string> id;
};
struct Dismiss {
    std::optional<std::string> reason;
};
struct Error {
    std::optional<std::string> message;
};
// No height: the message asked for nothing (no payload, no number).
struct Resize {
    std::optional<double> height;
};
struct Log {
    std::optional<std::string> message;
};
struct Unknown {
    std::string action;
};

using Command = std::variant<Ready, Primary, Dismiss, Error, Resize, Log, Unknown>;

// The body's JSON text as the web process serialised it; no value when it is
// not an object, is an empty object or has no string "action" (also for text
// that is not JSON at all, which the extension sends for unserialisable values).
std::optional<Command> parse(std::string_view bodyJSON);

}  // namespace torvane::ToastBridge
