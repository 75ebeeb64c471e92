#pragma once
// The window's own page for a page that could not be loaded for a network
// reason: what failed in plain words, the server's host and a "Try Again"
// button. It is made here from our own template only (no server content, no
// remote resources, no script of its own); the WebKit adapter shows it and
// hears the button through a message handler of a private script world.
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

enum class UnreachableReason {
    cannotConnect,
    untrustedCertificate,
    secureConnectionFailed,
    proxyRefused,
    timedOut,
    hostNotFound,
    other,
};

namespace UnreachablePage {

// Every text the page shows, in one place, in the user's language (catalogue
// texts: they stay valid for the life of the process).
struct Texts {
    std::string_view language;  // the page's lang attribute
    std::string_view title;
    std::string_view heading;
    std::string_view hostLabel;
    std::string_view advice;
    std::string_view tryAgain;
};
Texts texts();
std::string_view reasonText(UnreachableReason reason);

// Text made safe for an HTML element's content and a quoted attribute value.
std::string escapeHTML(std::string_view text);

// The page. `host` is the server's host only (never a path: the path carries
// the device token); absent, the host line is left out. `logoDataURI` is a
// data: URI of the logo, or empty for none.
std::string html(UnreachableReason reason, const std::optional<std::string>& host, std::string_view logoDataURI = {});

// The page's script world, its message handler and the button's message
// (the names the button script uses).
inline constexpr const char* scriptWorldName = "torvane-unreachable";
inline constexpr const char* messageHandlerName = "torvaneUnreachable";
inline constexpr std::string_view retryMessage = "retry";
// The script run in that world in the main frame: wires the button on our
// page and does nothing on any other.
std::string_view buttonScript();
// Where the page's document is: an address the window's navigation policy lets
// through without it ever reaching a server.
inline constexpr const char* documentBase = "about:blank";

}  // namespace UnreachablePage
}  // namespace torvane
