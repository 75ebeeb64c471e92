/*
 * Builds device page and API addresses by joining text and then parsing the result, so a base URL
 * that yields no valid address gives no value. It also reads the category from a link and
 * assembles the button scripts.
 */
#include "service/DevicePages.h"

#include "service/scripts/pressPageButton.js.h"

namespace torvane::DevicePages {
namespace {

// The characters a URL path may hold unescaped (RFC 3986 pchar plus "/").
constexpr std::string_view pathAllowed =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
// The characters a URL query may hold unescaped.
constexpr std::string_view queryAllowed =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?";

// labelTest is pasted in as JavaScript source, an expression over label, so it must be code and
// not text from outside; both callers pass literals.
std::string pressButtonScript(std::string_view labelTest) {
    return std::string(embedded::pressPageButton) + "(function (label) { return " + std::string(labelTest) + "; });";
}

}  // namespace

const std::set<std::string, std::less<>> validPages = {"self-service", "policies", "software"};

std::optional<Url> deviceURL(std::string_view baseURL, std::string_view token, std::string_view page,
                             const std::optional<std::string>& categoryId) {
    std::string text =
        std::string(baseURL) + "/device/" + percentEncode(token, pathAllowed) + "/" + percentEncode(page, pathAllowed);
    if (categoryId) text += "?category_id=" + percentEncode(*categoryId, queryAllowed);
    return Url::parse(text);
}

// The endpoint is appended without encoding, unlike the token, so callers pass plain path text
// such as "desktop".
std::optional<std::string> apiURL(std::string_view baseURL, std::string_view token, std::string_view endpoint) {
    std::string text = std::string(baseURL) + "/api/v1/torvane/device/" + percentEncode(token, pathAllowed) + "/" +
                       std::string(endpoint);
    if (!Url::parse(text)) return std::nullopt;
    return text;
}

// The first matching item decides: "category_id=x&category_id=5" gives no value, because the
// search ends at "x".
std::optional<std::string> categoryID(const Url& from) {
    for (const auto& [name, value] : from.queryItems()) {
        if (asciiLower(name) != "category_id") continue;
        if (!value || value->empty()) return std::nullopt;
        for (char c : *value) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::string updateAllScript() { return pressButtonScript("label === 'Update all'"); }

std::string installAllScript() {
    // Matches "Install all (4)" but not a plain "Install all".
    return pressButtonScript("label.indexOf('Install all') === 0 && label.indexOf('(') !== -1");
}

}  // namespace torvane::DevicePages
