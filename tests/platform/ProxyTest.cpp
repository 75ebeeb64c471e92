// The HTTP client's proxies: how GLib's answers become libcurl's options, and
// requests through a real proxy (tinyproxy) to a server only it can reach.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "platform/gio/GioProxySource.h"
#include "platform/gtk/GRef.h"
#include "platform/net/CurlHttpClient.h"
#include "platform/net/CurlProxy.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/SampleServerProcess.h"
#include "tests/support/TinyproxyProcess.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(CurlProxy, TheFirstUsableProxyBecomesCurlsOptions) {
    struct Case {
        const char* name;
        std::vector<std::string> proxies;
        std::optional<std::string> proxy;  // absent: the request must not be sent
        std::string hostPort;
        std::optional<std::string> userName;
        std::string password;
    };
    const Case cases[] = {
        {"direct", {"direct://"}, "", "", std::nullopt, ""},
        {"no answer at all", {}, std::nullopt, "", std::nullopt, ""},
        {"http", {"http://proxy.example:3128"}, "http://proxy.example:3128", "proxy.example:3128", std::nullopt, ""},
        {"http without a port",
         {"http://proxy.example"},
         "http://proxy.example:80",
         "proxy.example:80",
         std::nullopt,
         ""},
        {"https without a port",
         {"https://proxy.example"},
         "https://proxy.example:443",
         "proxy.example:443",
         std::nullopt,
         ""},
        {"socks5 names the host to the proxy",
         {"socks5://s.example:1081"},
         "socks5h://s.example:1081",
         "s.example:1081",
         std::nullopt,
         ""},
        {"socks4a", {"socks4a://s.example"}, "socks4a://s.example:1080", "s.example:1080", std::nullopt, ""},
        {"socks4", {"socks4://s.example:9"}, "socks4://s.example:9", "s.example:9", std::nullopt, ""},
        {"credentials decoded and kept out of the proxy",
         {"http://us%40er:p%3Ass%2F@proxy.example:8080"},
         "http://proxy.example:8080",
         "proxy.example:8080",
         "us@er",
         "p:ss/"},
        {"a name without a password",
         {"http://user@proxy.example:8080"},
         "http://proxy.example:8080",
         "proxy.example:8080",
         "user",
         ""},
        {"IPv6 literal", {"http://[::1]:3128"}, "http://[::1]:3128", "[::1]:3128", std::nullopt, ""},
        {"scheme in capitals",
         {"HTTP://proxy.example:1"},
         "http://proxy.example:1",
         "proxy.example:1",
         std::nullopt,
         ""},
        {"an unusable one is passed over",
         {"ftp://f.example:21", "socks5://s.example:1"},
         "socks5h://s.example:1",
         "s.example:1",
         std::nullopt,
         ""},
        {"order kept", {"http://a.example:1", "direct://"}, "http://a.example:1", "a.example:1", std::nullopt, ""},
        {"direct first", {"direct://", "http://a.example:1"}, "", "", std::nullopt, ""},
        {"nothing usable: not sent around the proxy",
         {"ftp://f.example:21", "gopher://g.example"},
         std::nullopt,
         "",
         std::nullopt,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = net::curlProxyFor(c.proxies);
        ASSERT_EQ(got.has_value(), c.proxy.has_value());
        if (!got) continue;
        EXPECT_EQ(got->proxy, *c.proxy);
        EXPECT_EQ(got->hostPort, c.hostPort);
        EXPECT_EQ(got->userName, c.userName);
        EXPECT_EQ(got->password, c.password);
    }
}

HttpResult fetch(HttpClient& client, const std::string& url) {
    std::promise<HttpResult> result;
    auto answer = result.get_future();
    client.send(HttpRequest{HttpRequest::Method::Get, url, 60s}, [&](HttpResult r) { result.set_value(std::move(r)); });
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
    return answer.get();
}

// GLib's resolver with fixed settings (the default one reads the desktop's or
// the environment's, which the program tests set).
std::shared_ptr<net::ProxySource> settings(const std::string& proxy, std::vector<const char*> ignoreHosts = {}) {
    ignoreHosts.push_back(nullptr);
    auto resolver = gtk::adoptGRef(g_simple_proxy_resolver_new(proxy.c_str(), const_cast<char**>(ignoreHosts.data())));
    return std::make_shared<gio::GioProxySource>(resolver.get());
}

// Every request that should reach the proxy does, with its credentials; a
// host the settings exempt goes direct; a proxy failure names the proxy and
// neither the request's path (the device token) nor the credentials.
TEST(CurlHttpClientProxy, RequestsGoThroughTheProxyTheSettingsName) {
    constexpr const char* clientToken = "proxy-client-token-4711";
    SampleServerProcess server(clientToken);
    TinyproxyProcess open;
    TinyproxyProcess guarded("torvane s3cr3t-w0rd");
    const std::string port = std::to_string(server.port());
    const std::string proxiedSummary =
        std::string("https://") + proxiedHost + ":" + port + "/api/v1/torvane/device/" + clientToken + "/desktop";
    const std::string directSummary = server.origin() + "/api/v1/torvane/device/" + clientToken + "/desktop";
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());

    struct Case {
        const char* name;
        std::shared_ptr<net::ProxySource> proxies;
        std::string url;
        const TinyproxyProcess* proxy;  // the proxy that must see the tunnel, if any
        std::string failureNames;       // empty: the answer is 200
        // The environment's no_proxy while the request runs: the settings
        // decide, libcurl must not apply it a second time.
        const char* environmentNoProxy = nullptr;
    };
    const Case cases[] = {
        {"through the proxy", settings(open.url()), proxiedSummary, &open, ""},
        {"the settings and not libcurl's reading of no_proxy", settings(open.url()), proxiedSummary, &open, "",
         proxiedHost},
        {"exempt host goes direct", settings(open.url(), {"localhost"}), directSummary, nullptr, ""},
        {"credentials from the user information", settings(guarded.url("torvane:s3cr3t-w0rd")), proxiedSummary,
         &guarded, ""},
        {"wrong credentials", settings(guarded.url("torvane:wrong-w0rd")), proxiedSummary, &guarded,
         "The proxy 127.0.0.1:" + std::to_string(guarded.port()) + " refused the connection to the server (status 4"},
        {"no credentials", settings(guarded.url()), proxiedSummary, &guarded, "(status 407)"},
        {"proxy not listening", settings(deadProxy), proxiedSummary, nullptr,
         "(through the proxy " + deadProxy.substr(7) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int openBefore = open.connectsTo(std::string(proxiedHost) + ":" + port) + open.connectsTo("localhost:" + port);
        int guardedBefore = guarded.connectsTo(std::string(proxiedHost) + ":" + port);
        net::CurlHttpClient client("TorvaneDesktop", c.proxies);
        if (c.environmentNoProxy) ::setenv("no_proxy", c.environmentNoProxy, 1);
        auto result = fetch(client, c.url);
        ::unsetenv("no_proxy");
        if (c.failureNames.empty()) {
            auto* response = std::get_if<HttpResponse>(&result);
            ASSERT_TRUE(response) << std::get<HttpTransportError>(result).description;
            EXPECT_EQ(response->status, 200);
        } else {
            auto* error = std::get_if<HttpTransportError>(&result);
            ASSERT_TRUE(error);
            EXPECT_NE(error->description.find(c.failureNames), std::string::npos) << error->description;
            EXPECT_EQ(error->description.find(clientToken), std::string::npos) << error->description;
            EXPECT_EQ(error->description.find("w0rd"), std::string::npos) << error->description;
        }
        int openAfter = open.connectsTo(std::string(proxiedHost) + ":" + port) + open.connectsTo("localhost:" + port);
        int guardedAfter = guarded.connectsTo(std::string(proxiedHost) + ":" + port);
        EXPECT_EQ(openAfter - openBefore, c.proxy == &open ? 1 : 0) << open.log();
        EXPECT_GE(guardedAfter - guardedBefore, c.proxy == &guarded ? 1 : 0) << guarded.log();
        if (c.proxy != &guarded) {
            EXPECT_EQ(guardedAfter, guardedBefore) << guarded.log();
        }
    }
}

}  // namespace
}  // namespace torvane::testing
