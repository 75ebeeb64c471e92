/*
 * Checks when something counts as coming from the toast page's own origin, meaning the same https
 * scheme, host and port. One table compares against origin strings as a web engine reports them,
 * the other against full URLs; both treat a missing port as 443 and ignore case in host names.
 */
#include "toast/ToastOrigin.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

// The parse result is used unchecked, so the text must be a URL that parses.
ToastOrigin originOf(const char* url) { return ToastOrigin(*Url::parse(url)); }

TEST(ToastOriginTest, SecurityOrigins) {
    struct Case {
        const char* name;
        const char* page;
        const char* origin;
        bool accepted;
    };
    const Case cases[] = {
        {"default port left out", "https://mdm.example.com/toast", "https://mdm.example.com", true},
        {"explicit 443", "https://mdm.example.com:443/toast", "https://mdm.example.com", true},
        {"own port", "https://localhost:8443/t", "https://localhost:8443", true},
        {"host differs only in case", "https://MDM.Example.com/t", "https://mdm.example.com", true},
        {"http", "https://mdm.example.com/t", "http://mdm.example.com", false},
        {"other port", "https://mdm.example.com/t", "https://mdm.example.com:8443", false},
        {"other host", "https://localhost:8443/t", "https://127.0.0.1:8443", false},
        {"opaque origin", "https://localhost:8443/t", "null", false},
        {"empty origin", "https://localhost:8443/t", "", false},
        {"page without host", "https:/nohost", "https://nohost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(originOf(c.page).acceptsSecurityOrigin(c.origin), c.accepted);
    }
}

TEST(ToastOriginTest, SameOriginURLs) {
    struct Case {
        const char* name;
        const char* url;
        bool same;
    };
    auto origin = originOf("https://mdm.example.com/toast/card");
    // The path and query play no part. "https:/x" parses but has no host, so it cannot match, and
    // mailto fails in the same way.
    const Case cases[] = {
        {"same host, other path", "https://mdm.example.com/other?q=1", true},
        {"explicit 443", "https://mdm.example.com:443/x", true},
        {"upper-case host and scheme", "HTTPS://MDM.EXAMPLE.COM/x", true},
        {"http", "http://mdm.example.com/x", false},
        {"other port", "https://mdm.example.com:444/x", false},
        {"other host", "https://example.com/x", false},
        {"no host", "https:/x", false},
        {"mailto", "mailto:it@example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(origin.isSameOrigin(*Url::parse(c.url)), c.same);
    }
}

}  // namespace
}  // namespace torvane
