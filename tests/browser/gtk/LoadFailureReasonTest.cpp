// What a failed load of WebKit means for the window: no failure, a failure
// that is not the network's, or the reason our page names. No display needed.
#include <gtest/gtest.h>

#include "browser/gtk/LoadFailureReason.h"
#include "platform/gtk/GRef.h"

namespace torvane::gtk {
namespace {

// Flattens the variant to text so that a single string comparison covers every outcome and a
// mismatch prints readable words. The final std::get throws std::bad_variant_access if the variant
// holds none of the three types handled here, so a new alternative needs its own branch before it.
std::string describe(const LoadFailure& failure) {
    if (std::holds_alternative<LoadNotFailed>(failure)) return "not failed";
    if (std::holds_alternative<LoadFailedOtherwise>(failure)) return "failed otherwise";
    return std::string(UnreachablePage::reasonText(std::get<UnreachableReason>(failure)));
}

TEST(LoadFailureReason, EachErrorMapsToWhatTheWindowDoes) {
    // The expected texts come from the page's own reasonText, so rewording a reason does not break
    // the table. The price is that two reasons sharing the same text could not be told apart here.
    const std::string cannotConnect(UnreachablePage::reasonText(UnreachableReason::cannotConnect));
    const std::string untrusted(UnreachablePage::reasonText(UnreachableReason::untrustedCertificate));
    const std::string secure(UnreachablePage::reasonText(UnreachableReason::secureConnectionFailed));
    const std::string proxy(UnreachablePage::reasonText(UnreachableReason::proxyRefused));
    const std::string timedOut(UnreachablePage::reasonText(UnreachableReason::timedOut));
    const std::string notFound(UnreachablePage::reasonText(UnreachableReason::hostNotFound));
    const std::string other(UnreachablePage::reasonText(UnreachableReason::other));
    // Domain and code belong together, because a GError code is only a number within its domain
    // and the same number can mean something else in another.
    struct Case {
        const char* name;
        GQuark domain;
        int code;
        GTlsCertificateFlags tls;
        std::string expected;
    };
    // No certificate flag set: the classification then has to rest on the error alone.
    const auto none = GTlsCertificateFlags(0);
    // The two "reported first" rows show that certificate flags outweigh a vague error:
    // WEBKIT_NETWORK_ERROR_TRANSPORT with G_TLS_CERTIFICATE_UNKNOWN_CA expects the untrusted text,
    // while the same error with none expects other. The last row builds its domain from a string,
    // which gives the same quark as any code registering that string.
    const Case cases[] = {
        {"cancelled", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, none, "not failed"},
        {"a decision's download or refusal", WEBKIT_POLICY_ERROR,
         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, none, "not failed"},
        {"content the engine cannot show", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, none,
         "failed otherwise"},
        {"a restricted port", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, none,
         "failed otherwise"},
        {"a plug-in", WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_FAILED, none, "failed otherwise"},
        {"connection refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, none, cannotConnect},
        {"host unreachable", G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, none, cannotConnect},
        {"network unreachable", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, none, cannotConnect},
        {"timed out", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, none, timedOut},
        {"host not found (GIO)", G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, none, notFound},
        {"proxy failed", G_IO_ERROR, G_IO_ERROR_PROXY_FAILED, none, proxy},
        {"proxy not allowed", G_IO_ERROR, G_IO_ERROR_PROXY_NOT_ALLOWED, none, proxy},
        {"proxy needs authentication", G_IO_ERROR, G_IO_ERROR_PROXY_NEED_AUTH, none, proxy},
        {"proxy authentication failed", G_IO_ERROR, G_IO_ERROR_PROXY_AUTH_FAILED, none, proxy},
        {"connection closed", G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, none, other},
        {"name not found", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, none, notFound},
        {"resolver unavailable", G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, none, notFound},
        {"bad certificate", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, none, untrusted},
        {"handshake failed", G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, none, secure},
        {"not TLS", G_TLS_ERROR, G_TLS_ERROR_NOT_TLS, none, secure},
        {"unknown CA reported first", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT,
         G_TLS_CERTIFICATE_UNKNOWN_CA, untrusted},
        {"expired certificate reported first", G_IO_ERROR, G_IO_ERROR_FAILED, G_TLS_CERTIFICATE_EXPIRED, untrusted},
        {"transport", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, none, other},
        {"unknown protocol", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, none, other},
        {"the HTTP library's own", g_quark_from_static_string("soup-session-error-quark"), 1, none, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh error, released at the end of its iteration. The message is the
        // same for all rows, so only domain, code and flags can produce the differing results.
        GUniquePtr<GError> error(g_error_new_literal(c.domain, c.code, "test"));
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace
        // above names the row that failed.
        EXPECT_EQ(describe(classifyLoadFailure(error.get(), c.tls)), c.expected);
    }
    // A null error must be accepted and still counts as a failure: it yields the general reason,
    // not "not failed".
    EXPECT_EQ(describe(classifyLoadFailure(nullptr, none)), other) << "no error at all";
}

}  // namespace
}  // namespace torvane::gtk
