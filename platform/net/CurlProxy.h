#pragma once
// How one answer of a ProxySource becomes libcurl's proxy options.
#include <optional>
#include <string>
#include <vector>

namespace torvane::net {

struct CurlProxy {
    // CURLOPT_PROXY: "" for a direct connection (which also keeps libcurl's
    // own reading of http_proxy and the like out of it), else
    // scheme://host:port without credentials.
    std::string proxy;
    // host:port, for messages; empty when direct.
    std::string hostPort;
    // Decoded from the proxy URI's user information.
    std::optional<std::string> userName;
    std::string password;
};

// The first entry libcurl can use: "direct://", http, https, socks4, socks4a
// or socks5 (host names resolved by the proxy, as GLib's own SOCKS5 client
// does). Nothing when no entry is usable: the request must then fail rather
// than go around a proxy the settings ask for.
std::optional<CurlProxy> curlProxyFor(const std::vector<std::string>& proxies);

}  // namespace torvane::net
