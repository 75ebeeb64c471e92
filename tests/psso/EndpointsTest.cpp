// The base URL from the profile and the endpoints under it.
#include <gtest/gtest.h>

#include "psso/Endpoints.h"

namespace torvane::psso {
namespace {

// An empty optional leaves the BaseURL key out of the dictionary, so the "absent" row tests a
// missing key, while the "a number" row tests a key that is there with a value of the wrong type.
PropertyListValue extensionData(std::optional<PropertyListValue> baseURL) {
    PropertyListValue::Dictionary dictionary;
    if (baseURL) dictionary.emplace_back("BaseURL", *baseURL);
    return PropertyListValue(dictionary);
}

PropertyListValue text(const char* value) { return PropertyListValue(std::string(value)); }

TEST(EndpointsTest, BaseURLFromExtensionData) {
    struct Case {
        const char* name;
        std::optional<PropertyListValue> value;
        // Empty means the value must be refused. A URL is compared as text, so the row with the
        // scheme in capitals also shows that an accepted URL is not normalised.
        std::optional<std::string> url;
    } cases[] = {
        {"https", text("https://mdm.example.com"), "https://mdm.example.com"},
        {"scheme in capitals, kept as written", text("HTTPS://mdm.example.com/x"), "HTTPS://mdm.example.com/x"},
        {"http refused", text("http://mdm.example.com"), std::nullopt},
        {"a number", PropertyListValue(std::int64_t{443}), std::nullopt},
        {"absent", std::nullopt, std::nullopt},
        {"no host", text("https:///path"), std::nullopt},
        {"not a URL", text("https://exa mple.com"), std::nullopt},
        {"relative", text("mdm.example.com"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = torvaneBaseURL(extensionData(c.value));
        // Stops the test at the first row whose outcome differs, so the dereferences below find
        // both optionals filled.
        ASSERT_EQ(url.has_value(), c.url.has_value());
        if (url) {
            EXPECT_EQ(url->absoluteString(), *c.url);
        }
    }
    // A profile value that is no dictionary at all gives no URL either, rather than an exception.
    EXPECT_FALSE(torvaneBaseURL(PropertyListValue(std::string("not a dictionary"))));
}

// The joining must give one slash between base path and endpoint path, whether the base ends in
// one or not: /x and /x/ both lead to /x/api/mdm/apple/psso/.
TEST(EndpointsTest, EndpointJoining) {
    struct Case {
        const char* name;
        const char* base;
        const char* endpoint;
        const char* url;
    } cases[] = {
        {"empty path", "https://h.example", "token", "https://h.example/api/mdm/apple/psso/token"},
        {"single slash", "https://h.example/", "token", "https://h.example/api/mdm/apple/psso/token"},
        {"base path kept", "https://h.example/x", "jwks", "https://h.example/x/api/mdm/apple/psso/jwks"},
        {"base path with slash", "https://h.example/x/", "nonce", "https://h.example/x/api/mdm/apple/psso/nonce"},
        {"port kept", "https://h.example:8443/t", "registration",
         "https://h.example:8443/t/api/mdm/apple/psso/registration"},
        {"query and fragment dropped", "https://h.example/x?a=1#f", "jwks",
         "https://h.example/x/api/mdm/apple/psso/jwks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base);
        EXPECT_EQ(pssoEndpointURL(*base, c.endpoint), c.url);
    }
}

}  // namespace
}  // namespace torvane::psso
