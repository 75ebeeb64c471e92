// URL parsing as the program meets it: the agent's and the caller's URLs
// strictly, the web engine's leniently, hosts the way the engine writes them.
#include <gtest/gtest.h>

#include "platform/Url.h"

namespace torvane {
namespace {

// Three ways of reading an address are compared: Url::parse refuses malformed text,
// Url::parseFromEngine escapes such characters and then accepts it, and canonicalHost brings
// different spellings of a host to one form. withCanonicalHost applies the last to a whole URL.
// Results are values or nothing, so a refusal shows as an empty optional.
TEST(Url, ParsesTheParts) {
    auto url = Url::parse("HTTPS://Host.Example:8443/a/b%20c?x=1&y=%41&z#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->schemeLower(), "https");
    EXPECT_EQ(url->host(), "Host.Example");
    EXPECT_EQ(url->hostLower(), "host.example");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b%20c");
    EXPECT_EQ(url->query(), "x=1&y=%41&z");
    EXPECT_EQ(url->fragment(), "frag");
    using Item = std::pair<std::string, std::optional<std::string>>;
    // Only the items are decoded: %41 becomes A here but stays as written in query(). The bare z
    // has no '=' and so gets no value, which differs from an empty one.
    EXPECT_EQ(url->queryItems(), (std::vector<Item>{{"x", "1"}, {"y", "A"}, {"z", std::nullopt}}));

    // In turn: a port above 65535, a port with a letter in it, text without a scheme, and a space
    // in the host.
    for (const char* refused : {"https://host:99999/", "https://host:12a/", "not a url", "https://a b/"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(Url::parse(refused));
    }
    auto empty = Url::parse("https:///x");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->host(), "") << "an authority that is present but empty";
    EXPECT_FALSE(Url::parse("mailto:a@b")->host());
}

// URIs WebKit hands over and loads, which a strict parser refuses: each must
// parse, keep its origin and say the same once decoded.
TEST(Url, TakesWhatTheEngineLoads) {
    struct Case {
        const char* uri;
        const char* text;  // as parsed
    };
    // A '%' without two hex digits after it becomes %25, while the valid %41 is kept. Only the
    // first '#' starts the fragment, so a second one becomes %23. Brackets are escaped in a query
    // but stay around an IPv6 host.
    const Case cases[] = {
        {"https://h.example/next?ids[]=1&ids[]=2", "https://h.example/next?ids%5B%5D=1&ids%5B%5D=2"},
        {"https://h.example/?q=a|b", "https://h.example/?q=a%7Cb"},
        {"https://h.example/?filter={\"a\":1}", "https://h.example/?filter=%7B%22a%22:1%7D"},
        {"https://h.example/#a|b", "https://h.example/#a%7Cb"},
        {"https://h.example/?discount=100%", "https://h.example/?discount=100%25"},
        {"https://h.example/a^b`c", "https://h.example/a%5Eb%60c"},
        {"https://h.example/a#b#c", "https://h.example/a#b%23c"},
        {"https://[::1]:8443/x?y=%41", "https://[::1]:8443/x?y=%41"},
        {"about:blank", "about:blank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto url = Url::parseFromEngine(c.uri);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.text);
        // The escaped text must pass the strict parser with the same host and port, or the two
        // parsers would disagree about the origin.
        auto strict = Url::parse(c.text);
        ASSERT_TRUE(strict);
        EXPECT_EQ(url->hostLower(), strict->hostLower());
        EXPECT_EQ(url->port(), strict->port());
    }
    EXPECT_FALSE(Url::parse("https://h.example/?q=a|b")) << "the strict parser is unchanged";
}

TEST(Url, WritesHostsTheWayTheEngineDoes) {
    struct Case {
        const char* host;
        std::optional<std::string> canonical;
    };
    const Case cases[] = {
        {"Example.COM", "example.com"},
        {"ex%61mple.com", "example.com"},
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"0x7F000001", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},
        {"1.2.3.4.5", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"0x1g.0.0.1", std::nullopt},
        {"4294967296", std::nullopt},
        {"1.2.65536", std::nullopt},
        {"v1.example", "v1.example"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
        {"[::]", "[::]"},
        {"[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]"},
        {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
        {"[not-ipv6]", std::nullopt},
        {"b\xC3\xBC"
         "cher.example",
         std::nullopt},
        {"a%2Fb.example", std::nullopt},
        {"a b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(canonicalHost(c.host), c.canonical);
    }
    auto url = Url::parse("https://user:pw@0x7f.1:8443/p?h=127.1#f");
    ASSERT_TRUE(url);
    auto canonical = url->withCanonicalHost();
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->absoluteString(), "https://user:pw@127.0.0.1:8443/p?h=127.1#f");
    EXPECT_EQ(Url::parse("https://[0::1]/")->withCanonicalHost()->absoluteString(), "https://[::1]/");
}

}  // namespace
}  // namespace torvane
