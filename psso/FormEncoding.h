#pragma once
// Bodies of the form-encoded POSTs (device registration, nonce, token).
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvane::psso {

using QueryItem = std::pair<std::string, std::optional<std::string>>;

// True for code points that Unicode classes as a letter, a mark or a number.
bool isUnicodeAlphanumeric(char32_t codePoint);

// Percent-encodes UTF-8 text, leaving Unicode letters, marks and numbers and
// "-._~" as they are; every other character becomes its UTF-8 bytes as %XX
// (upper-case hex). Nothing when the text is not well-formed UTF-8.
std::optional<std::string> percentEncodeFormComponent(const std::string& text);

// name=value pairs joined by "&"; a pair without a value gets an empty one.
// A name that cannot be encoded is used as it is and its value is dropped.
std::string formURLEncodedBody(const std::vector<QueryItem>& items);

}  // namespace torvane::psso
