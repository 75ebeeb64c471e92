// The libcurl client against the sample server: answers as they come, TLS
// peers verified (the test CA is trusted only inside isolated-run.sh),
// redirects kept to https, and failures described without the request path.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "platform/net/CurlHttpClient.h"
#include "tests/support/Process.h"
#include "tests/support/SampleServerProcess.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;
// The servers are started with this token and it is a path segment of the device URLs, so a URL
// with another one, such as old-token below, draws a 401. The last checks on failure descriptions
// search for this same text.
constexpr const char* token = "client-token-0123";

// Sends one request and blocks until its answer is in. Nothing here runs an event loop, so the
// client has to call back from a thread of its own or from within send(). The callback writes to a
// promise on this stack frame, which is why the function ends with get() and cannot return before
// the callback has run. The request's 60 s are longer than the 30 s allowed here, so an idle
// time-out does not pass for an ordinary answer.
HttpResult fetch(HttpClient& client, HttpRequest::Method method, const std::string& url) {
    std::promise<HttpResult> result;
    auto answer = result.get_future();
    client.send(HttpRequest{method, url, 60s}, [&](HttpResult r) { result.set_value(std::move(r)); });
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    return answer.get();
}

TEST(CurlHttpClient, ReturnsStatusAndBodyAndFollowsHttpsRedirectsOnly) {
    SampleServerProcess server(token);
    const std::string api = server.origin() + "/api/v1/torvane/device/" + token;
    // The summary case looks for the whole object {"failing_policies_count":4}, closing brace
    // included, so a second count after the first would make it fail. The transparency link points
    // back at this same server, which lets the redirect case end on a page whose text is known.
    server.setState(R"({"failing_policies_count": 4, "failing_unhidden_policies_count": "absent",
                        "transparency_location": "https://localhost:)" +
                    std::to_string(server.port()) + R"(/about/transparency"})");
    struct Case {
        const char* name;
        HttpRequest::Method method;
        std::string url;
        std::optional<long> status;  // absent: a transport error
        std::string bodyContains;
    };
    // The order matters for the two refetch cases: the GET comes straight after the POST on the
    // same client, so a method left over from the request before would give 200 where 405 is
    // expected. An empty bodyContains is found at position 0 in any text, so those cases check
    // only the status and that a body is there.
    const Case cases[] = {
        {"summary", HttpRequest::Method::Get, api + "/desktop", 200, R"({"failing_policies_count":4})"},
        {"refetch is a POST", HttpRequest::Method::Post, api + "/refetch", 200, "{}"},
        {"refetch with GET is not routed", HttpRequest::Method::Get, api + "/refetch", 405, ""},
        {"stale token", HttpRequest::Method::Get, server.origin() + "/api/v1/torvane/device/old-token/desktop", 401,
         ""},
        {"https redirect followed", HttpRequest::Method::Get,
         server.origin() + "/api/latest/torvane/device/" + token + "/transparency", 200,
         "What Torvane collects from this computer"},
    };
    net::CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = fetch(client, c.method, c.url);
        auto* response = std::get_if<HttpResponse>(&result);
        // The message is evaluated only when the assertion fails, which is when the variant holds
        // the error, so this std::get does not throw.
        ASSERT_TRUE(response) << std::get<HttpTransportError>(result).description;
        EXPECT_EQ(response->status, c.status);
        ASSERT_TRUE(response->body);
        EXPECT_NE(response->body->find(c.bodyContains), std::string::npos) << *response->body;
    }

    // Same host, port and path as the redirect followed above; only the scheme differs, so the
    // scheme alone must account for the different outcome.
    server.setState(R"({"transparency_location": "http://localhost:)" + std::to_string(server.port()) +
                    R"(/about/transparency"})");
    auto downgraded = fetch(client, HttpRequest::Method::Get,
                            server.origin() + "/api/latest/torvane/device/" + token + "/transparency");
    // The refused redirect has to come back as an error. Handing over the 3xx itself as a response
    // would fail here.
    EXPECT_TRUE(std::holds_alternative<HttpTransportError>(downgraded)) << "a redirect to plain http is not followed";
}

// The request's time-out is an idle time-out: a slow but steady answer that
// takes longer than it arrives; a peer that sends nothing for that long fails.
TEST(CurlHttpClient, TheTimeOutEndsSilenceNotASteadyTransfer) {
    SampleServerProcess server(token);
    const std::string summary = server.origin() + "/api/v1/torvane/device/" + token + "/desktop";
    net::CurlHttpClient client;
    auto send = [&](const std::string& url) {
        std::promise<HttpResult> result;
        auto answer = result.get_future();
        // The 2 s lie between the two cases: far more than the 150 ms between bytes, yet less than
        // the 4.5 s the whole answer takes and the 5 s of silence. A limit on total time would end
        // the steady answer after 2 s and fail the first half.
        client.send(HttpRequest{HttpRequest::Method::Get, url, 2s},
                    [&](HttpResult r) { result.set_value(std::move(r)); });
        EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
        return answer.get();
    };
    // About 30 bytes, one every 150 ms: some 4.5 s in all.
    auto steady = send(summary + "?trickle_ms=150");
    auto* response = std::get_if<HttpResponse>(&steady);
    ASSERT_TRUE(response) << std::get<HttpTransportError>(steady).description;
    EXPECT_EQ(response->status, 200);

    server.setState(R"({"desktop_delay_ms": 5000})");
    // The same address without the trickle query, so what differs is the delay set on the server:
    // 2 s pass with nothing received, well before the answer is due at 5 s.
    EXPECT_TRUE(std::holds_alternative<HttpTransportError>(send(summary))) << "5 s of silence";
}

// The refetch is an empty POST: it carries no form's Content-Type.
TEST(CurlHttpClient, AnEmptyPostIsNotLabelledAForm) {
    SampleServerProcess server(token);
    net::CurlHttpClient client;
    // The log is searched as plain text below, so a Content-Type recorded for an earlier request
    // would fail the test. Clearing has to come right before the refetch.
    server.control("POST", "/__control/requests/clear");
    auto result =
        fetch(client, HttpRequest::Method::Post, server.origin() + "/api/v1/torvane/device/" + token + "/refetch");
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
    auto log = server.control("GET", "/__control/requests");
    EXPECT_NE(log.find("/refetch"), std::string::npos) << log;
    EXPECT_EQ(log.find("Content-Type"), std::string::npos) << log;
    // The match includes the quotes and the space after the colon, so it depends on how the server
    // writes its JSON. The length must be sent as 0, not left out.
    EXPECT_NE(log.find("\"Content-Length\": \"0\""), std::string::npos) << log;
}

// With followRedirects off, a 302 is an ordinary response and not an error, and its location is
// the header's text: /about/transparency stays as it is and is not completed with the server's
// origin.
TEST(CurlHttpClient, LeftUnfollowedARedirectIsTheAnswerWithItsLocationAsSent) {
    SampleServerProcess server(token);
    const std::string link = server.origin() + "/api/latest/torvane/device/" + token + "/transparency";
    struct Case {
        const char* name;
        const char* state;
        long status;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"absolute", R"({"transparency_location": "https://example.com/privacy"})", 302, "https://example.com/privacy"},
        {"relative, not resolved", R"({"transparency_location": "/about/transparency"})", 302, "/about/transparency"},
        {"no Location", R"({"transparency_location": ""})", 302, std::nullopt},
        {"not a redirect", R"({"transparency_status": 403})", 403, std::nullopt},
    };
    net::CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets a single key. The reset keeps it from meeting what the case before has
        // set, such as a location when the last case expects none.
        server.control("POST", "/__control/reset");
        server.setState(c.state);
        std::promise<HttpResult> result;
        auto answer = result.get_future();
        HttpRequest request{HttpRequest::Method::Get, link, 60s};
        request.followRedirects = false;
        client.send(request, [&](HttpResult r) { result.set_value(std::move(r)); });
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        auto value = answer.get();
        auto* response = std::get_if<HttpResponse>(&value);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        // Both sides are optionals, and an absent one equals only another absent one, so a missing
        // Location reported as an empty string would fail.
        EXPECT_EQ(response->location, c.location);
    }
}

// A POST that carries a secret may follow redirects within its origin only: a
// redirect elsewhere ends it before the body is sent there, and says where.
TEST(CurlHttpClient, SameOriginScopeRefusesRedirectsToOtherOrigins) {
    SampleServerProcess server(token);
    const std::string port = std::to_string(server.port());
    const std::string path = "/tenant/api/mdm/apple/psso/registration";
    // The target's path starts with /elsewhere/ while the first request goes to /tenant/, so the
    // log filter used below picks out the redirected request alone.
    const std::string moved = "/elsewhere/api/mdm/apple/psso/registration?redirected=1";
    // A port on which nothing listens: a server is started, its port noted, and the server ended
    // with the block. If the client did try to go there, the failure would be one of connecting
    // and not of kind redirectRefused.
    int deadPort = 0;
    {
        SampleServerProcess gone(token);
        deadPort = gone.port();
    }
    using Scope = HttpRequest::RedirectScope;
    struct Case {
        const char* name;
        std::string location;
        Scope scope;
        std::optional<std::string> refusedOrigin;  // absent: followed
    };
    // An origin is scheme, host and port together, and the refused cases change one of them each.
    // Host names compare without regard to case, so LOCALHOST is still the same origin. The last
    // case repeats the location of "other host" with anyOrigin and gets through, which shows that
    // the scope caused the refusal and not an unreachable address.
    const Case cases[] = {
        {"same origin, absolute", "https://localhost:" + port + moved, Scope::sameOrigin, std::nullopt},
        {"same origin, relative", moved, Scope::sameOrigin, std::nullopt},
        {"same origin, host in capitals", "https://LOCALHOST:" + port + moved, Scope::sameOrigin, std::nullopt},
        {"other host", "https://127.0.0.1:" + port + moved, Scope::sameOrigin, "https://127.0.0.1:" + port},
        {"other port", "https://localhost:" + std::to_string(deadPort) + moved, Scope::sameOrigin,
         "https://localhost:" + std::to_string(deadPort)},
        {"other scheme", "http://localhost:" + port + moved, Scope::sameOrigin, "http://localhost:" + port},
        {"other host, any origin allowed", "https://127.0.0.1:" + port + moved, Scope::anyOrigin, std::nullopt},
    };
    net::CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.control("POST", "/__control/reset");
        // The nested braces build {"psso_redirects": {"registration": "<location>"}}: a list of
        // pairs that each start with a string becomes an object in this library.
        server.setState(nlohmann::json{{"psso_redirects", {{"registration", c.location}}}}.dump());
        HttpRequest request{HttpRequest::Method::Post, server.origin() + path, 60s};
        request.contentType = "application/x-www-form-urlencoded";
        // The word secret appears in the body and not in the URLs, so finding it in an error's
        // description would mean that the body had leaked into it.
        request.body = "registration_token=secret-registration-token";
        request.redirectScope = c.scope;
        std::promise<HttpResult> result;
        auto answer = result.get_future();
        client.send(request, [&](HttpResult r) { result.set_value(std::move(r)); });
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        auto value = answer.get();
        // Read after the answer has come, so a redirected request that reached this server is
        // already in the log.
        auto requests = nlohmann::json::parse(server.control("GET", "/__control/requests?path_contains=/elsewhere/"));
        if (c.refusedOrigin) {
            auto* error = std::get_if<HttpTransportError>(&value);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind, HttpTransportError::Kind::redirectRefused);
            EXPECT_EQ(error->refusedOrigin, *c.refusedOrigin);
            EXPECT_EQ(error->description.find("secret"), std::string::npos);
            EXPECT_TRUE(requests["requests"].empty()) << requests.dump();
        } else {
            auto* response = std::get_if<HttpResponse>(&value);
            ASSERT_TRUE(response) << std::get<HttpTransportError>(value).description;
            // The form is incomplete: the server refuses it, after the 307 was followed with the body.
            EXPECT_EQ(response->status, 400);
            ASSERT_EQ(requests["requests"].size(), 1u) << requests.dump();
            // A 307 obliges the client to repeat the method. A client that fell back to GET, as is
            // usual after a 302, would be caught here.
            EXPECT_EQ(requests["requests"][0]["method"], "POST");
        }
    }
}

// The deadline caps the whole exchange however steadily data arrives; the
// body limit ends a longer answer as soon as it passes.
TEST(CurlHttpClient, DeadlineAndBodyLimitEndTheExchangeWithTheirKinds) {
    SampleServerProcess server(token);
    const std::string summary = server.origin() + "/api/v1/torvane/device/" + token + "/desktop";
    using Kind = HttpTransportError::Kind;
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::chrono::milliseconds> deadline;
        // 0 is no limit of its own here: the loop replaces it with the size measured in an earlier
        // case.
        std::size_t maximumBodyBytes;
        std::optional<Kind> failure;  // absent: answered
    };
    // The order counts: the quick answer stores its size, and the last case uses that size as its
    // limit. With a summary of about 30 bytes, 1024 lets it pass, 8 is exceeded, and a limit equal
    // to the size still passes, so the limit is inclusive.
    const Case cases[] = {
        // About 30 bytes, one every 400 ms: some 12 s, never 400 ms without data.
        {"steady trickle past the deadline", "?trickle_ms=400", 1500ms, 1024, Kind::deadlineExceeded},
        {"quick answer within the deadline", "", 20s, 1024, std::nullopt},
        {"answer longer than the limit", "", std::nullopt, 8, Kind::bodyTooLarge},
        {"answer exactly at the limit", "", std::nullopt, 0, std::nullopt},
    };
    net::CurlHttpClient client;
    std::size_t summarySize = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The idle time-out is 60 s, longer than the 30 s each case may take, so a failure has to
        // come from the deadline or the body limit and not from silence.
        HttpRequest request{HttpRequest::Method::Get, summary + c.query, 60s};
        request.deadline = c.deadline;
        request.maximumBodyBytes = c.maximumBodyBytes ? c.maximumBodyBytes : summarySize;
        std::promise<HttpResult> result;
        auto answer = result.get_future();
        client.send(request, [&](HttpResult r) { result.set_value(std::move(r)); });
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        auto value = answer.get();
        if (c.failure) {
            auto* error = std::get_if<HttpTransportError>(&value);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind, *c.failure) << error->description;
        } else {
            auto* response = std::get_if<HttpResponse>(&value);
            ASSERT_TRUE(response) << std::get<HttpTransportError>(value).description;
            EXPECT_EQ(response->status, 200);
            summarySize = response->body->size();
        }
    }
}

TEST(CurlHttpClient, UnverifiablePeersAndDeadPortsAreTransportErrors) {
    TempDir dir;
    // A self-signed certificate for localhost that no trusted CA vouches for.
    BackgroundProcess make({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                            "-keyout", dir.file("server.key"), "-out", dir.file("server.crt")});
    // The server below is given this directory, so key and certificate must be completely written
    // before it starts.
    ASSERT_EQ(make.waitForExit(30s), 0);
    SampleServerProcess untrusted(token, "{}", dir.path().string());
    // Again the port of a server that has already ended, for the case in which nobody answers.
    int deadPort = 0;
    {
        SampleServerProcess gone(token);
        deadPort = gone.port();
    }
    struct Case {
        const char* name;
        std::string url;
        const char* descriptionContains;
    };
    // The plain http case uses the port of the running server, so its failure cannot be put down
    // to a closed port. All three URLs contain the token, which gives the check for it in the
    // description something to find.
    const Case cases[] = {
        {"self-signed server", untrusted.origin() + "/api/v1/torvane/device/" + token + "/desktop", "certificate"},
        {"nothing listening",
         "https://localhost:" + std::to_string(deadPort) + "/api/v1/torvane/device/" + token + "/desktop", "connect"},
        {"plain http refused",
         "http://localhost:" + std::to_string(untrusted.port()) + "/api/v1/torvane/device/" + token + "/desktop",
         "http"},
    };
    net::CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = fetch(client, HttpRequest::Method::Get, c.url);
        auto* error = std::get_if<HttpTransportError>(&result);
        ASSERT_TRUE(error);
        EXPECT_NE(error->description.find(c.descriptionContains), std::string::npos) << error->description;
        EXPECT_EQ(error->description.find(token), std::string::npos) << "the token stays out of descriptions";
    }
}

}  // namespace
}  // namespace torvane::testing

namespace torvane::testing {
namespace {

// Like fetch(), but takes a complete request, so a test can set headers first. The request is
// passed by value and moved on, so the caller's own copy remains usable. It too returns only after
// the callback has run, since the promise lives on this stack frame.
HttpResult send(HttpClient& client, HttpRequest request) {
    std::promise<HttpResult> result;
    auto answer = result.get_future();
    client.send(std::move(request), [&](HttpResult r) { result.set_value(std::move(r)); });
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    return answer.get();
}

// A 503 counts as an answer, not as a transport error. The validator and Retry-After are handed
// over as text: "120" is not turned into a number, and the quotes in "\"v3\"" belong to the
// validator, so it can be sent back unchanged.
TEST(CurlHttpClient, SendsRequestHeadersAndReadsTheAnswersValidatorAndRetryAfter) {
    SampleServerProcess server(token);
    net::CurlHttpClient client;
    server.setState(R"({"desktop_status": 503, "desktop_retry_after": "120"})");
    const std::string summary = server.origin() + "/api/v1/torvane/device/" + token + "/desktop";
    auto busy = send(client, HttpRequest{HttpRequest::Method::Get, summary, 60s});
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(busy));
    EXPECT_EQ(std::get<HttpResponse>(busy).status, 503);
    EXPECT_EQ(std::get<HttpResponse>(busy).retryAfter, "120");
    EXPECT_EQ(std::get<HttpResponse>(busy).etag, std::nullopt);

    // The null takes back the Retry-After set above, so the next answer can show that an absent
    // header yields an absent value.
    server.setState(R"({"desktop_status": 200, "desktop_retry_after": null, "desktop_etag": "\"v3\""})");
    auto fresh = std::get<HttpResponse>(send(client, HttpRequest{HttpRequest::Method::Get, summary, 60s}));
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.etag, "\"v3\"");
    EXPECT_EQ(fresh.retryAfter, std::nullopt);
    // Header names are case-insensitive and may arrive in lower case, hence the comparison without
    // regard to case.
    auto date = std::find_if(fresh.headers.begin(), fresh.headers.end(),
                             [](const auto& h) { return strcasecmp(h.first.c_str(), "Date") == 0; });
    EXPECT_NE(date, fresh.headers.end()) << "every header of the answer is kept";

    HttpRequest conditional{HttpRequest::Method::Get, summary, 60s};
    conditional.headers = {{"If-None-Match", "\"v3\""}};
    auto unchanged = std::get<HttpResponse>(send(client, conditional));
    EXPECT_EQ(unchanged.status, 304);
    // The fallback "?" tells a missing body from an empty one: a 304 must give a body that is
    // present and empty.
    EXPECT_EQ(unchanged.body.value_or("?"), "");

    // A header that would split the request is refused before anything is sent.
    server.control("POST", "/__control/requests/clear");
    // The first pair names its type because the list's element type is deduced from it; the bare
    // braces after it only convert. Its value holds a line break that would end the header early
    // and make X-Injected a header of its own. The other three have names that HTTP does not
    // allow: with a space, with a colon, and empty.
    for (auto header : {std::pair<std::string, std::string>{"If-None-Match", "\"v3\"\r\nX-Injected: 1"},
                        {"Bad Name", "x"},
                        {"X-Bad:Name", "x"},
                        {"", "x"}}) {
        SCOPED_TRACE(header.first);
        HttpRequest split{HttpRequest::Method::Get, summary, 60s};
        split.headers = {header};
        auto refused = send(client, split);
        ASSERT_TRUE(std::holds_alternative<HttpTransportError>(refused));
    }
    // The three requests made earlier in this test were cleared from the log, so zero entries
    // means that none of the four refused ones reached the server.
    EXPECT_EQ(nlohmann::json::parse(server.control("GET", "/__control/requests"))["requests"].size(), 0u);
}

}  // namespace
}  // namespace torvane::testing
