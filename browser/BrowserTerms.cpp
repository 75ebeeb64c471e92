#include "browser/BrowserTerms.h"

namespace torvane::BrowserTerms {
namespace {

bool isUriCharacter(unsigned char c) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
    static constexpr std::string_view allowed = "-._~:/?#@!$&'()*+,;=%";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<Url> parseWebURL(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (auto strict = Url::parse(text)) return strict;
    // Keep "scheme://authority" as written (an IPv6 literal needs its brackets),
    // encode what follows.
    size_t restStart = 0;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        restStart = colon + 1;
        if (text.substr(restStart, 2) == "//") {
            restStart = text.find_first_of("/?#", restStart + 2);
            if (restStart == std::string_view::npos) restStart = text.size();
        }
    }
    std::string repaired(text.substr(0, restStart));
    static constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char c : text.substr(restStart)) {
        if (isUriCharacter(c)) {
            repaired += static_cast<char>(c);
        } else {
            repaired += '%';
            repaired += digits[c >> 4];
            repaired += digits[c & 15];
        }
    }
    return Url::parse(repaired);
}

Host hostOf(const std::optional<Url>& url) {
    if (!url || !url->host()) return std::nullopt;
    // As the engine writes it ("127.1" is "127.0.0.1", IPv6 compressed), so
    // that a host configured in another spelling is still the server. An IPv6
    // host is kept without its brackets, as the URL holds it.
    const std::string& host = *url->host();
    if (host.find(':') != std::string::npos) {
        if (auto canonical = canonicalHost("[" + host + "]")) return canonical->substr(1, canonical->size() - 2);
    } else if (auto canonical = canonicalHost(host)) {
        return canonical;
    }
    return url->hostLower();
}

}  // namespace torvane::BrowserTerms
