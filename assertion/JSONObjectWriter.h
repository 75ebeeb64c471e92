#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::assertion {

// Writes one compact JSON object, members in the order they are added. The documents
// of a login request are a handful of members, and the signature covers the exact
// bytes, so they are written directly rather than through a DOM.
class JSONObjectWriter {
public:
    // `capacity` avoids reallocations, which would leave copies of secret values behind.
    explicit JSONObjectWriter(std::size_t capacity = 64);
    JSONObjectWriter(const JSONObjectWriter&) = delete;
    JSONObjectWriter& operator=(const JSONObjectWriter&) = delete;
    // Wipes an unfinished document: it may hold the password.
    ~JSONObjectWriter();

    // Throws PSSOLoginRequestError (encoding) when the value is not valid UTF-8:
    // such text has no JSON representation.
    JSONObjectWriter& addString(std::string_view name, std::string_view value);
    // For base64url text and compact JOSE serialisations (alphabet and "."), which JSON
    // never escapes: the assertion alone is over a kilobyte, not worth scanning.
    JSONObjectWriter& addBase64URLString(std::string_view name, std::string_view value);
    JSONObjectWriter& addInteger(std::string_view name, std::int64_t value);
    // `objectJSON` is a finished document of another writer.
    JSONObjectWriter& addObject(std::string_view name, std::string_view objectJSON);

    // The finished text; the writer is spent.
    std::string take();

private:
    void appendName(std::string_view name);

    std::string text_;
    bool empty_ = true;
};

// Appends `value` as a JSON string literal; false (nothing appended) when it is not
// valid UTF-8.
bool appendJSONString(std::string& out, std::string_view value);

}  // namespace torvane::assertion
