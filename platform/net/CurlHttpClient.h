#pragma once
// HttpClient on libcurl's multi interface, driven by one thread of its own:
// that thread is the session's queue, and completions run on it. While no
// transfer is in flight the thread sleeps on a condition variable and never
// wakes; peers are always verified against the system's CA bundle. Each
// request goes through the proxy its ProxySource names for its URL (asked on
// that thread); without a source every request goes direct.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/HttpClient.h"
#include "platform/net/ProxySource.h"

namespace torvane::net {

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::string userAgent = "TorvaneDesktop", std::shared_ptr<ProxySource> proxies = nullptr);
    ~CurlHttpClient() override;  // shutdown()

    // Stops the thread after the completion it is running, if any; requests
    // still in flight or sent later end without their completions.
    void shutdown();
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    void send(HttpRequest request, std::function<void(HttpResult)> completion) override;

private:
    struct Queued {
        HttpRequest request;
        std::function<void(HttpResult)> completion;
    };
    void loop();

    struct TrustStore;
    // curl_multi_cleanup, for a CURLM* (a void* to code outside curl) kept out of this header.
    struct MultiDeleter {
        void operator()(void* multi) const;
    };

    std::string userAgent_;
    std::shared_ptr<ProxySource> proxies_;
    std::unique_ptr<void, MultiDeleter> multi_;  // null when curl could not make one
    std::unique_ptr<TrustStore> trust_;          // the thread's own
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queued_;
    bool inFlight_ = false;  // written by the thread under mutex_
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace torvane::net
