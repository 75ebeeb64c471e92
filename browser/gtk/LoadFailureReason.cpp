#include "browser/gtk/LoadFailureReason.h"

namespace torvane::gtk {

LoadFailure classifyLoadFailure(const GError* error, GTlsCertificateFlags tlsErrors) {
    // A certificate WebKit would not accept fails the load with an error of its
    // own after load-failed-with-tls-errors; the flags are what tell.
    if (tlsErrors != 0) return UnreachableReason::untrustedCertificate;
    if (!error) return UnreachableReason::other;
    // A cancelled load (the platform's -999) and a load that became a download
    // or was refused by a decision ("interrupted by policy change") are no failed page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return LoadNotFailed{};
    }
    // The engine's own refusals (content it cannot show, a restricted port, a
    // plug-in, a download): the server answered, or nothing was asked of it.
    if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
        error->domain == WEBKIT_DOWNLOAD_ERROR || error->domain == WEBKIT_JAVASCRIPT_ERROR) {
        return LoadFailedOtherwise{};
    }
    if (error->domain == G_RESOLVER_ERROR) return UnreachableReason::hostNotFound;
    if (error->domain == G_TLS_ERROR) {
        return error->code == G_TLS_ERROR_BAD_CERTIFICATE ? UnreachableReason::untrustedCertificate
                                                          : UnreachableReason::secureConnectionFailed;
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_NETWORK_UNREACHABLE: return UnreachableReason::cannotConnect;
            case G_IO_ERROR_TIMED_OUT: return UnreachableReason::timedOut;
            case G_IO_ERROR_HOST_NOT_FOUND: return UnreachableReason::hostNotFound;
            case G_IO_ERROR_PROXY_FAILED:
            case G_IO_ERROR_PROXY_AUTH_FAILED:
            case G_IO_ERROR_PROXY_NEED_AUTH:
            case G_IO_ERROR_PROXY_NOT_ALLOWED: return UnreachableReason::proxyRefused;
            default: return UnreachableReason::other;
        }
    }
    // WebKit's network errors (transport, unknown protocol) and the HTTP
    // library's own (too many redirects, a broken message): the page's wording
    // for the rest.
    return UnreachableReason::other;
}

}  // namespace torvane::gtk
