/*
 * Takes proxy URIs in order of preference and returns the first one that can be expressed in
 * libcurl's terms. Each is split by libcurl's own URL parser, matched against a table of schemes
 * and put together again from its parts, which keeps credentials out of the proxy string.
 */
#include "platform/net/CurlProxy.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace torvane::net {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    // libcurl reports an absent part as an error code, so a missing port or user name comes back
    // as nullopt.
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

struct Scheme {
    const char* name;
    const char* curlScheme;
    const char* defaultPort;
};

// GLib's proxy schemes and what libcurl calls them. Ports a URI leaves out
// are the ones GLib's clients assume.
constexpr Scheme schemes[] = {
    {"http", "http", "80"},         {"https", "https", "443"},    {"socks5", "socks5h", "1080"},
    {"socks4a", "socks4a", "1080"}, {"socks4", "socks4", "1080"},
};

std::optional<CurlProxy> parse(const std::string& uri) {
    UrlHandle url(curl_url(), &curl_url_cleanup);
    // Without this flag curl_url_set refuses the socks schemes; the table above decides what is
    // accepted.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, uri.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Scheme& known : schemes) {
        if (*scheme != known.name) continue;
        CurlProxy proxy;
        std::string port = part(url.get(), CURLUPART_PORT).value_or(known.defaultPort);
        proxy.hostPort = *host + ":" + port;
        proxy.proxy = std::string(known.curlScheme) + "://" + proxy.hostPort;
        proxy.userName = part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
        if (proxy.userName) proxy.password = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
        return proxy;
    }
    return std::nullopt;
}

}  // namespace

std::optional<CurlProxy> curlProxyFor(const std::vector<std::string>& proxies) {
    for (const auto& uri : proxies) {
        if (uri == "direct://") return CurlProxy{};
        // An entry that does not parse is skipped.
        if (auto proxy = parse(uri)) return proxy;
    }
    return std::nullopt;
}

}  // namespace torvane::net
