/*
 * Builds one JSON object as text in a single growing string. The constructor opens the brace, each
 * add method calls appendName for the comma, the quoted name and the colon and then appends its
 * value, and take closes the brace and hands the text over. Names and string values go through
 * appendJSONString, which checks UTF-8 and escapes. Base64url text and nested objects are appended
 * as given, so the caller answers for their content.
 */
#include "assertion/JSONObjectWriter.h"

#include <openssl/crypto.h>

#include "assertion/PSSOLoginRequestError.h"

namespace torvane::assertion {
namespace {

// Length of the UTF-8 sequence at `p` (before `end`), or 0 when it is malformed
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = *p;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrower ranges cut off the forms UTF-8 forbids: E0 A0 80 is U+0800, the first code
        // point that needs three bytes, and ED 9F BF is U+D7FF, the last before the surrogates.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    // The length is compared first, so a sequence cut short at the end is refused before p[1] is
    // read.
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

bool appendJSONString(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.push_back('"');
    // Plain pointers and runs copied in one piece: the assertion claim alone is over a
    // kilobyte, and this loop should not dominate a build even without optimisation.
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto* const end = p + value.size();
    const auto* run = p;
    // `run` marks the first byte not yet copied. For a"b the quote flushes "a", its escape is
    // appended, and the run starts again at "b".
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(p, end);
            if (length == 0) {
                // Shrinking the string alone would leave the bytes in its buffer, so they are
                // overwritten first.
                OPENSSL_cleanse(out.data() + start, out.size() - start);  // may be part of a password
                out.resize(start);
                return false;
            }
            p += length;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out.push_back('"');
    return true;
}

JSONObjectWriter::JSONObjectWriter(std::size_t capacity) {
    text_.reserve(capacity);
    text_.push_back('{');
}

JSONObjectWriter::~JSONObjectWriter() { OPENSSL_cleanse(text_.data(), text_.size()); }

void JSONObjectWriter::appendName(std::string_view name) {
    if (!empty_) text_.push_back(',');
    empty_ = false;
    if (!appendJSONString(text_, name))
        throw PSSOLoginRequestError(PSSOLoginRequestError::Kind::encoding,
                                    "JSON serialization failed: member name is not valid UTF-8");
    text_.push_back(':');
}

JSONObjectWriter& JSONObjectWriter::addString(std::string_view name, std::string_view value) {
    appendName(name);
    if (!appendJSONString(text_, value))
        throw PSSOLoginRequestError(PSSOLoginRequestError::Kind::encoding,
                                    "JSON serialization failed: string value is not valid UTF-8");
    return *this;
}

JSONObjectWriter& JSONObjectWriter::addBase64URLString(std::string_view name, std::string_view value) {
    appendName(name);
    text_.push_back('"');
    text_.append(value);
    text_.push_back('"');
    return *this;
}

JSONObjectWriter& JSONObjectWriter::addInteger(std::string_view name, std::int64_t value) {
    appendName(name);
    text_ += std::to_string(value);
    return *this;
}

JSONObjectWriter& JSONObjectWriter::addObject(std::string_view name, std::string_view objectJSON) {
    appendName(name);
    text_ += objectJSON;
    return *this;
}

std::string JSONObjectWriter::take() {
    // The caller now owns the text, and with it the duty to wipe any secret in it.
    text_.push_back('}');
    return std::move(text_);
}

}  // namespace torvane::assertion
