#include "platform/gio/GioProxySource.h"

namespace torvane::gio {

GioProxySource::GioProxySource(GProxyResolver* resolver) : resolver_(gtk::GRefPtr<GProxyResolver>::retain(resolver)) {}

std::optional<std::vector<std::string>> GioProxySource::proxiesFor(const std::string& url) {
    // Fetched here, on the HTTP client's thread: loading GLib's proxy modules
    // takes some 20 ms, which the main thread would otherwise pay at start.
    if (!resolver_) resolver_ = gtk::GRefPtr<GProxyResolver>::retain(g_proxy_resolver_get_default());
    // The error's text may quote the URL (and with it the device token): it is not passed on.
    gtk::GErrorOut error;
    gtk::GUniquePtr<char*> found(g_proxy_resolver_lookup(resolver_.get(), url.c_str(), nullptr, error.out()));
    if (!found) return std::nullopt;
    std::vector<std::string> proxies;
    for (char** entry = found.get(); *entry; ++entry) proxies.emplace_back(*entry);
    return proxies;
}

}  // namespace torvane::gio
