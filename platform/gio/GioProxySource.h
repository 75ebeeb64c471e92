#pragma once
// ProxySource on GLib's proxy resolver: the desktop's settings (GNOME's or
// KDE's through GLib's backends) or else the environment (http_proxy,
// https_proxy, no_proxy), the same resolver WebKit's network process asks.
#include <gio/gio.h>

#include "platform/gtk/GRef.h"
#include "platform/net/ProxySource.h"

namespace torvane::gio {

class GioProxySource final : public net::ProxySource {
public:
    // resolver: null for g_proxy_resolver_get_default(), fetched at the first
    // request; a reference is taken. Asked from one thread at a time.
    explicit GioProxySource(GProxyResolver* resolver = nullptr);
    std::optional<std::vector<std::string>> proxiesFor(const std::string& url) override;

private:
    gtk::GRefPtr<GProxyResolver> resolver_;
};

}  // namespace torvane::gio
