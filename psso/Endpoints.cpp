/*
 * Reads the server's base URL from the profile data, accepting https only, and builds endpoint
 * URLs by appending to its path.
 */
#include "psso/Endpoints.h"

namespace torvane::psso {

std::optional<Url> torvaneBaseURL(const PropertyListValue& extensionData) {
    const PropertyListValue* value = extensionData.find("BaseURL");
    // string() is null for a value that is not text.
    if (value == nullptr || value->string() == nullptr) return std::nullopt;
    auto url = Url::parse(*value->string());
    if (!url || !url->host() || url->host()->empty()) return std::nullopt;
    if (url->schemeLower() != "https") return std::nullopt;
    return url;
}

std::string pssoEndpointURL(const Url& baseURL, std::string_view name) {
    std::string text = baseURL.absoluteString();
    // Cut at the query or fragment; what stays ends with the path.
    if (auto cut = text.find_first_of("?#"); cut != std::string::npos) text.resize(cut);
    // A base ending in "/a?x=1" is cut to "/a" and becomes "/a/" here.
    if (text.empty() || text.back() != '/') text += '/';
    text += endpointPrefix;
    text += name;
    return text;
}

}  // namespace torvane::psso
