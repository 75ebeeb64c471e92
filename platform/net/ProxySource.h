#pragma once
// Where the HTTP client sends a request: the desktop's proxy settings, asked
// for each URL so that a request goes the way the web views' requests go.
#include <optional>
#include <string>
#include <vector>

namespace torvane::net {

class ProxySource {
public:
    virtual ~ProxySource() = default;
    // The proxies to try for `url`, best first, as URIs ("http://host:port",
    // "socks5://host:port", with the credentials as their user information
    // when the settings carry any); "direct://" means no proxy. Nothing when
    // the settings could not be read (an unreachable or failing PAC script).
    // Called on the HTTP client's own thread, and may block.
    virtual std::optional<std::vector<std::string>> proxiesFor(const std::string& url) = 0;
};

}  // namespace torvane::net
