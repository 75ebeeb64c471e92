#include "assertion/JSONObjectWriter.h"

#include <openssl/crypto.h>

#include "assertion/PSSOLoginRequestError.h"

namespace torvane::assertion {
namespace {

// Length of the UTF-8 sequence starting at `text[i]`, or 0 when it is malformed
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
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
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

}  // namespace

bool appendJSONString(std::string& out, std::string_view value)
{
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.push_back('"');
    // Runs of characters that need no escape are copied in one piece.
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(value, i);
            if (length == 0) {
                OPENSSL_cleanse(out.data() + start, out.size() - start);  // may be part of a password
                out.resize(start);
                return false;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(value.substr(run, i - run));
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
        run = ++i;
    }
    out.append(value.substr(run));
    out.push_back('"');
    return true;
}

JSONObjectWriter::JSONObjectWriter(std::size_t capacity)
{
    text_.reserve(capacity);
    text_.push_back('{');
}

JSONObjectWriter::~JSONObjectWriter()
{
    OPENSSL_cleanse(text_.data(), text_.size());
}

void JSONObjectWriter::appendName(std::string_view name)
{
    if (!empty_)
        text_.push_back(',');
    empty_ = false;
    if (!appendJSONString(text_, name))
        throw PSSOLoginRequestError(PSSOLoginRequestError::Kind::encoding, "JSON serialization failed: member name is not valid UTF-8");
    text_.push_back(':');
}

JSONObjectWriter& JSONObjectWriter::addString(std::string_view name, std::string_view value)
{
    appendName(name);
    if (!appendJSONString(text_, value))
        throw PSSOLoginRequestError(PSSOLoginRequestError::Kind::encoding, "JSON serialization failed: string value is not valid UTF-8");
    return *this;
}

JSONObjectWriter& JSONObjectWriter::addInteger(std::string_view name, std::int64_t value)
{
    appendName(name);
    text_ += std::to_string(value);
    return *this;
}

JSONObjectWriter& JSONObjectWriter::addObject(std::string_view name, std::string_view objectJSON)
{
    appendName(name);
    text_ += objectJSON;
    return *this;
}

std::string JSONObjectWriter::take()
{
    text_.push_back('}');
    return std::move(text_);
}

}  // namespace torvane::assertion
