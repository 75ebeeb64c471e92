#pragma once
// HTTP requests as the service sees them: one request, one completion, called
// on the client's own thread (the session's queue). TLS peers are always verified.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace torvane {

struct HttpRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    std::chrono::seconds timeout{60};
    // Sent with a POST; contentType, when set, becomes its Content-Type header.
    std::string body;
    std::string contentType;
    // Further request headers (name, value), sent as given; no line breaks in either.
    std::vector<std::pair<std::string, std::string>> headers;
    // False: a redirect answer is the response itself (its Location kept as sent).
    bool followRedirects = true;
    // Where followed redirects may lead. sameOrigin: a redirect to another
    // scheme, host or port ends the request with redirectRefused before
    // anything (a body with a secret in it) is sent there.
    enum class RedirectScope { anyOrigin, sameOrigin };
    RedirectScope redirectScope = RedirectScope::anyOrigin;
    // The most the whole exchange may take, redirects included, however
    // steadily data arrives; none: only the idle time-out above applies.
    std::optional<std::chrono::milliseconds> deadline;
    // A longer body ends the request with bodyTooLarge as soon as it passes this.
    std::size_t maximumBodyBytes = std::size_t{8} * 1024 * 1024;
};

struct HttpResponse {
    long status = 0;
    std::optional<std::string> body;
    // The Location header exactly as sent, when the answer has one.
    std::optional<std::string> location;
    // The ETag and Retry-After headers exactly as sent, when present.
    std::optional<std::string> etag;
    std::optional<std::string> retryAfter;
    // Every header of the final response (name as sent, value without the
    // surrounding white space), in order.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpTransportError {
    std::string description;  // human-readable; never carries the request URL
    enum class Kind { failed, bodyTooLarge, deadlineExceeded, redirectRefused };
    Kind kind = Kind::failed;
    // redirectRefused: the origin (scheme://host:port) the server pointed to.
    std::string refusedOrigin;
};

using HttpResult = std::variant<HttpTransportError, HttpResponse>;

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void send(HttpRequest request, std::function<void(HttpResult)> completion) = 0;
};

}  // namespace torvane
