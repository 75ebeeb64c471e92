#include "browser/UnreachablePage.h"

#include <map>

#include "browser/pages/unreachablePage.html.h"
#include "browser/scripts/unreachablePageButton.js.h"
#include "platform/Translation.h"

namespace torvane::UnreachablePage {

Texts texts() {
    // None of them may contain the server error page's phrases, in any
    // language: the window's check must never take this page for that one.
    return Texts{
        // TRANSLATORS: the language tag (BCP 47) of this translation, such as "de": the page's lang attribute.
        .language = tr("en"),
        .title = "Torvane Desktop",
        .heading = tr("Can't reach the server"),
        .hostLabel = tr("Server:"),
        .advice = tr("Check your network connection, then try again. If this keeps happening, ask your IT department."),
        .tryAgain = tr("Try Again"),
    };
}

std::string_view reasonText(UnreachableReason reason) {
    switch (reason) {
        case UnreachableReason::cannotConnect: return tr("Torvane Desktop cannot connect to the server.");
        case UnreachableReason::untrustedCertificate: return tr("The server's certificate is not trusted.");
        case UnreachableReason::secureConnectionFailed:
            return tr("A secure connection to the server could not be made.");
        case UnreachableReason::proxyRefused: return tr("The proxy refused the connection.");
        case UnreachableReason::timedOut: return tr("The connection to the server timed out.");
        case UnreachableReason::hostNotFound: return tr("The server's name could not be found.");
        case UnreachableReason::other: break;
    }
    return tr("The page could not be loaded.");
}

std::string escapeHTML(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            // A NUL would end the text early where it is handed on as a C string.
            case '\0': escaped += "&#65533;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string html(UnreachableReason reason, const std::optional<std::string>& host, std::string_view logoDataURI) {
    const Texts t = texts();
    const std::map<std::string_view, std::string> values{
        {"language", escapeHTML(t.language)},
        {"title", escapeHTML(t.title)},
        {"heading", escapeHTML(t.heading)},
        {"reason", escapeHTML(reasonText(reason))},
        {"hostLabel", escapeHTML(t.hostLabel)},
        {"host", escapeHTML(host.value_or(""))},
        {"hostHidden", host ? "" : "hidden"},
        {"advice", escapeHTML(t.advice)},
        {"tryAgain", escapeHTML(t.tryAgain)},
        {"logo", escapeHTML(logoDataURI)},
        {"logoHidden", logoDataURI.empty() ? "hidden" : ""},
    };
    // One pass over the template: an inserted value is never read as a placeholder.
    const std::string_view source = embedded::unreachablePage;
    std::string page;
    page.reserve(source.size() + 256);
    size_t at = 0;
    while (at < source.size()) {
        auto open = source.find("{{", at);
        auto close = open == std::string_view::npos ? open : source.find("}}", open + 2);
        if (close == std::string_view::npos) {
            page.append(source.substr(at));
            break;
        }
        page.append(source.substr(at, open - at));
        auto value = values.find(source.substr(open + 2, close - open - 2));
        if (value != values.end()) {
            page += value->second;
        } else {
            page.append(source.substr(open, close + 2 - open));
        }
        at = close + 2;
    }
    return page;
}

std::string_view buttonScript() { return embedded::unreachablePageButton; }

}  // namespace torvane::UnreachablePage
