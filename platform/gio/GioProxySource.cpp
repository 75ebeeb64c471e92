#include "platform/gio/GioProxySource.h"

namespace torvane::gio {

GioProxySource::GioProxySource(GProxyResolver* resolver)
    : resolver_(gtk::GRefPtr<GProxyResolver>::retain(resolver ? resolver : g_proxy_resolver_get_default())) {}

std::optional<std::vector<std::string>> GioProxySource::proxiesFor(const std::string& url) {
    // The error's text may quote the URL (and with it the device token): it is not passed on.
    gtk::GErrorOut error;
    gtk::GUniquePtr<char*> found(g_proxy_resolver_lookup(resolver_.get(), url.c_str(), nullptr, error.out()));
    if (!found) return std::nullopt;
    std::vector<std::string> proxies;
    for (char** entry = found.get(); *entry; ++entry) proxies.emplace_back(*entry);
    return proxies;
}

}  // namespace torvane::gio
