/*
 * Turns name and value pairs into the body of a form POST. Each half of a pair is encoded on its
 * own, one decoded character at a time, and a sorted table of Unicode ranges decides whether the
 * character stays as it is. No state is kept between calls.
 */
#include "psso/FormEncoding.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/Utf8.h"

namespace torvane::psso {
namespace {

struct Range {
    char32_t first, last;
};

constexpr Range alphanumerics[] = {
#include "psso/UnicodeAlphanumerics.inc"
};

}  // namespace

bool isUnicodeAlphanumeric(char32_t codePoint) {
    // upper_bound finds the first range that starts after the code point, so the one before it is
    // the only candidate. This needs the table sorted by first and free of overlaps.
    auto found = std::upper_bound(std::begin(alphanumerics), std::end(alphanumerics), codePoint,
                                  [](char32_t value, const Range& range) { return value < range.first; });
    if (found == std::begin(alphanumerics)) return false;
    --found;
    return codePoint <= found->last;
}

std::optional<std::string> percentEncodeFormComponent(const std::string& text) {
    if (!isValidUTF8(text)) return std::nullopt;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The validation above guarantees the lead byte and its continuation bytes, so nothing is
        // bounds-checked here. E2 82 AC gives 2, then 0x82, then U+20AC, a currency sign, which
        // goes out as %E2%82%AC.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t codePoint = length == 1   ? lead
                             : length == 2 ? (lead & 0x1F)
                             : length == 3 ? (lead & 0x0F)
                                           : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        bool keep = codePoint == '-' || codePoint == '.' || codePoint == '_' || codePoint == '~' ||
                    isUnicodeAlphanumeric(codePoint);
        if (keep) {
            out.append(text, i, length);
        } else {
            for (std::size_t k = 0; k < length; ++k) {
                auto byte = static_cast<unsigned char>(text[i + k]);
                out += '%';
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            }
        }
        i += length;
    }
    return out;
}

std::string formURLEncodedBody(const std::vector<QueryItem>& items) {
    std::string body;
    for (const auto& [name, value] : items) {
        if (!body.empty()) body += '&';
        auto encodedName = percentEncodeFormComponent(name);
        auto encodedValue = percentEncodeFormComponent(value.value_or(std::string()));
        // Either half failing leads here, so a value that is not UTF-8 also leaves the raw name
        // and an empty value.
        if (!encodedName || !encodedValue) {
            body += name;
            body += '=';
            continue;
        }
        body += *encodedName;
        body += '=';
        body += *encodedValue;
    }
    return body;
}

}  // namespace torvane::psso
