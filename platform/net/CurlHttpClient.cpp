#include "platform/net/CurlHttpClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/net/CurlProxy.h"

namespace torvane::net {
namespace {

// The longest the thread sleeps in curl while transfers run; curl wakes it
// sooner for its own time-outs and for new requests.
constexpr int maximumPollMilliseconds = 60'000;

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct Transfer {
    // Declared first so that it outlives the handle that points to it.
    HeaderList headers{nullptr, &curl_slist_free_all};
    EasyHandle easy{nullptr, &curl_easy_cleanup};
    std::function<void(HttpResult)> completion;
    std::string body;
    std::size_t maximumBodyBytes = 0;
    bool bodyTooLarge = false;
    // The overall deadline, when the request has one.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds deadlineLength{0};
    // With a same-origin scope: the request's origin, the status of the
    // response whose headers are arriving, and the origin of a refused redirect.
    std::optional<std::string> origin;
    long headerStatus = 0;
    std::optional<std::string> refusedOrigin;
    // host:port of the proxy the request goes through, for failure messages.
    std::string proxyHostPort;
    char error[CURL_ERROR_SIZE] = {};
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->maximumBodyBytes) {
        transfer->bodyTooLarge = true;
        return 0;  // makes curl fail the transfer
    }
    transfer->body.append(data, bytes);
    return bytes;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// scheme://host:port in lower case with the scheme's default port written
// out, or nothing for a URL curl cannot parse.
std::optional<std::string> originOf(CURLU* url) {
    std::string scheme = part(url, CURLUPART_SCHEME);
    std::string host = part(url, CURLUPART_HOST);
    std::string port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty()) return std::nullopt;
    std::string origin = scheme + "://" + host + ":" + port;
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

std::optional<std::string> originOf(const std::string& text) {
    UrlHandle url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return originOf(url.get());
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// Looks at each header line before curl acts on it: a redirect's Location that
// leaves the request's origin ends the transfer here, so that curl never
// follows it (and never re-sends the body there).
size_t inspectHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 307 Temporary Redirect", "HTTP/2 307"
        auto space = line.find(' ');
        transfer->headerStatus = 0;
        if (space != std::string_view::npos && line.size() >= space + 4) {
            for (char c : line.substr(space + 1, 3)) {
                if (c < '0' || c > '9') return bytes;
            }
            transfer->headerStatus = std::stol(std::string(line.substr(space + 1, 3)));
        }
        return bytes;
    }
    if (!transfer->origin || transfer->headerStatus < 300 || transfer->headerStatus > 399) return bytes;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string name = trimmed(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "location") return bytes;

    // Resolved against the URL being fetched, as curl resolves it.
    UrlHandle target(curl_url(), &curl_url_cleanup);
    char* current = nullptr;
    std::optional<std::string> targetOrigin;
    if (target && curl_easy_getinfo(transfer->easy.get(), CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current &&
        curl_url_set(target.get(), CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(target.get(), CURLUPART_URL, trimmed(line.substr(colon + 1)).c_str(), 0) == CURLUE_OK) {
        targetOrigin = originOf(target.get());
    }
    if (targetOrigin == transfer->origin) return bytes;
    transfer->refusedOrigin = targetOrigin.value_or("an unparsable location");
    return 0;  // makes curl fail the transfer before it follows
}

// Adds "Name: value" lines; false for a name or value that would split the
// request (line breaks, a colon or space in the name).
bool appendRequestHeaders(HeaderList& list, const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return false;
        }
        std::string line = name;
        line.append(": ").append(value);
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (!appended) return false;
        // curl hands back the head it was given, or a new head for an empty list.
        if (!list) list.reset(appended);
    }
    return true;
}

// The final response's headers (not those of redirects or interim answers).
void readResponseHeaders(CURL* easy, HttpResponse& response) {
    curl_header* previous = nullptr;
    while (curl_header* header = curl_easy_nextheader(easy, CURLH_HEADER, -1, previous)) {
        response.headers.emplace_back(header->name, header->value);
        previous = header;
    }
    curl_header* found = nullptr;
    if (curl_easy_header(easy, "ETag", 0, CURLH_HEADER, -1, &found) == CURLHE_OK && found) response.etag = found->value;
    if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &found) == CURLHE_OK && found) {
        response.retryAfter = found->value;
    }
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sets the request's proxy from the source's answer for its URL; the reason
// the request cannot be sent, if any. A direct answer sets an empty proxy, so
// that libcurl's own reading of http_proxy and no_proxy never disagrees.
std::optional<std::string> applyProxy(CURL* easy, ProxySource* source, const std::string& url, Transfer& transfer) {
    std::optional<CurlProxy> proxy = CurlProxy{};
    if (source) {
        auto answer = source->proxiesFor(url);
        if (!answer) return "The proxy settings could not be read.";
        proxy = curlProxyFor(*answer);
        if (!proxy) return "The proxy settings name no proxy this program can use.";
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy->proxy.c_str());
    // The exemptions were the source's to apply: libcurl must not read no_proxy again.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (proxy->proxy.empty()) return std::nullopt;
    transfer.proxyHostPort = proxy->hostPort;
    // https through an http proxy is a CONNECT tunnel; TLS stays end to end.
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (proxy->userName) {
        // Offered when the proxy asks (407), in the scheme it asks for.
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->userName->c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC | CURLAUTH_NEGOTIATE);
    }
    return std::nullopt;
}

// A failed request's description; through a proxy it names the proxy
// (host:port, never its credentials) and what the proxy answered.
std::string proxyFailure(CURL* easy, const Transfer& transfer, std::string description) {
    if (transfer.proxyHostPort.empty()) return description;
    long connectStatus = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    if (connectStatus >= 300) {
        return "The proxy " + transfer.proxyHostPort + " refused the connection to the server (status " +
               std::to_string(connectStatus) + ").";
    }
    return description + " (through the proxy " + transfer.proxyHostPort + ")";
}

}  // namespace

// The system's CA certificates, parsed once and handed to every new TLS
// connection. Parsing the bundle costs tens of milliseconds of CPU, which a
// poll that needs a new connection would otherwise pay each time. The bundle
// is parsed again when its file changes. Verification itself is unchanged.
struct CurlHttpClient::TrustStore {
    std::string path;
    struct timespec modified {};
    off_t size = -1;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store{nullptr, &X509_STORE_free};

    // The current store, or null to let curl load the bundle itself.
    X509_STORE* current() {
        if (path.empty()) return nullptr;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            store.reset();
            return nullptr;
        }
        bool changed =
            st.st_mtim.tv_sec != modified.tv_sec || st.st_mtim.tv_nsec != modified.tv_nsec || st.st_size != size;
        if (store && !changed) return store.get();
        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> fresh(X509_STORE_new(), &X509_STORE_free);
        if (!fresh || X509_STORE_load_file(fresh.get(), path.c_str()) != 1) {
            store.reset();
            return nullptr;
        }
        store = std::move(fresh);
        modified = st.st_mtim;
        size = st.st_size;
        return store.get();
    }

    static CURLcode install(CURL*, void* sslContext, void* data) {
        // SSL_CTX_set1_cert_store takes its own reference.
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(data));
        return CURLE_OK;
    }
};

void CurlHttpClient::MultiDeleter::operator()(void* multi) const { curl_multi_cleanup(static_cast<CURLM*>(multi)); }

CurlHttpClient::CurlHttpClient(std::string userAgent, std::shared_ptr<ProxySource> proxies)
    : userAgent_(std::move(userAgent)), proxies_(std::move(proxies)) {
    globalInit();
    multi_.reset(curl_multi_init());
    trust_ = std::make_unique<TrustStore>();
    if (EasyHandle probe{curl_easy_init(), &curl_easy_cleanup}) {
        char* defaultBundle = nullptr;
        if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &defaultBundle) == CURLE_OK && defaultBundle) {
            trust_->path = defaultBundle;
        }
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "torvane-http");
        loop();
    });
}

CurlHttpClient::~CurlHttpClient() { shutdown(); }

void CurlHttpClient::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (multi_) curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
}

void CurlHttpClient::send(HttpRequest request, std::function<void(HttpResult)> completion) {
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(Queued{std::move(request), std::move(completion)});
    }
    wake_.notify_all();
    // Breaks a curl_multi_poll in progress; harmless when the thread sleeps on wake_.
    if (multi_) curl_multi_wakeup(multi_.get());
}

void CurlHttpClient::loop() {
    auto* multi = static_cast<CURLM*>(multi_.get());
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;

    while (true) {
        std::deque<Queued> incoming;
        {
            std::unique_lock lock(mutex_);
            inFlight_ = !transfers.empty();
            wake_.wait(lock, [&] { return stopping_ || !queued_.empty() || inFlight_; });
            if (stopping_) break;
            incoming.swap(queued_);
        }

        for (auto& item : incoming) {
            if (!multi) {
                // curl had no memory for the multi handle: every request fails, on this thread as usual.
                item.completion(HttpTransportError{"The HTTP client could not be created."});
                continue;
            }
            auto transfer = std::make_unique<Transfer>();
            transfer->easy.reset(curl_easy_init());
            transfer->completion = std::move(item.completion);
            transfer->maximumBodyBytes = item.request.maximumBodyBytes;
            CURL* easy = transfer->easy.get();
            if (!easy) {
                transfer->completion(HttpTransportError{"The request could not be created."});
                continue;
            }
            curl_easy_setopt(easy, CURLOPT_URL, item.request.url.c_str());
            if (auto failure = applyProxy(easy, proxies_.get(), item.request.url, *transfer)) {
                transfer->completion(HttpTransportError{std::move(*failure)});
                continue;
            }
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, item.request.followRedirects ? 1L : 0L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
            if (X509_STORE* store = trust_->current()) {
                // Our parsed copy of the same bundle replaces curl's own loading of it.
                curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
                curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
                curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TrustStore::install);
                curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
            }
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            // The request's time-out is an idle time-out, as on the platform we
            // follow: connecting, or no data at all, for that long ends the
            // transfer; a slow but steady one may take longer.
            const long timeoutSeconds = static_cast<long>(item.request.timeout.count());
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
            if (item.request.deadline) {
                transfer->deadlineLength = *item.request.deadline;
                transfer->deadline = std::chrono::steady_clock::now() + *item.request.deadline;
                curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(item.request.deadline->count()));
            }
            if (item.request.followRedirects && item.request.redirectScope == HttpRequest::RedirectScope::sameOrigin) {
                transfer->origin = originOf(item.request.url);
                curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &inspectHeader);
                curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
            }
            curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent_.c_str());
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
            if (item.request.method == HttpRequest::Method::Post) {
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                // The request is gone after this loop: curl keeps its own copy of the body.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(item.request.body.size()));
                curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, item.request.body.c_str());
                // A body without a type of its own (the empty refetch) is no form,
                // which curl would otherwise label it.
                std::string header = "Content-Type:";
                if (!item.request.contentType.empty()) header += " " + item.request.contentType;
                transfer->headers.reset(curl_slist_append(nullptr, header.c_str()));
            }
            if (!appendRequestHeaders(transfer->headers, item.request.headers)) {
                transfer->completion(HttpTransportError{"The request could not be created."});
                continue;
            }
            if (transfer->headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
            if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                transfer->completion(HttpTransportError{"The request could not be started."});
                continue;
            }
            transfers.emplace(easy, std::move(transfer));
        }
        if (!multi) continue;

        int running = 0;
        curl_multi_perform(multi, &running);

        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto found = transfers.find(easy);
            if (found == transfers.end()) continue;
            auto transfer = std::move(found->second);
            transfers.erase(found);

            HttpResult result;
            if (code == CURLE_OK) {
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                HttpResponse response{status, std::move(transfer->body), std::nullopt};
                curl_header* location = nullptr;
                if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location) {
                    response.location = location->value;
                }
                readResponseHeaders(easy, response);
                result = std::move(response);
            } else if (transfer->bodyTooLarge) {
                result = HttpTransportError{"The response was too large.", HttpTransportError::Kind::bodyTooLarge};
            } else if (transfer->refusedOrigin) {
                result =
                    HttpTransportError{"The server redirected the request to another origin; it was not sent there.",
                                       HttpTransportError::Kind::redirectRefused, *transfer->refusedOrigin};
            } else if (code == CURLE_OPERATION_TIMEDOUT && transfer->deadline &&
                       std::chrono::steady_clock::now() >= *transfer->deadline) {
                auto seconds = std::chrono::duration<double>(transfer->deadlineLength).count();
                char text[96];
                std::snprintf(text, sizeof text, "The exchange did not finish within %g s.", seconds);
                result = HttpTransportError{text, HttpTransportError::Kind::deadlineExceeded};
            } else {
                // curl's error texts name the host at most, never the path with the token.
                std::string description = transfer->error[0] ? transfer->error : curl_easy_strerror(code);
                result = HttpTransportError{proxyFailure(easy, *transfer, std::move(description))};
            }
            transfer->easy.reset();
            transfer->completion(std::move(result));
        }

        if (!transfers.empty()) {
            curl_multi_poll(multi, nullptr, 0, maximumPollMilliseconds, nullptr);
        }
    }

    for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
}

}  // namespace torvane::net
