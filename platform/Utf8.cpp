/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time. Both public functions rely
 * on sequenceLength, so text that passes the check comes out of the repair unchanged.
 */
#include "platform/Utf8.h"

#include <cstdint>

namespace torvane {

namespace {
// Length of the well-formed UTF-8 sequence at the start of bytes, or 0.
size_t sequenceLength(std::string_view bytes) {
    // Reads the first byte unchecked, so bytes must not be empty; both callers loop only while
    // some are left.
    auto c = static_cast<unsigned char>(bytes[0]);
    if (c < 0x80) return 1;
    size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > bytes.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(bytes[k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return 0;
    }
    return len;
}
}  // namespace

bool isValidUTF8(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t len = sequenceLength(bytes);
        if (len == 0) return false;
        bytes.remove_prefix(len);
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t len = sequenceLength(bytes);
        // Skips a single byte and tries again at the next, so a broken sequence can yield several
        // replacements: E2 82 followed by "A" gives two U+FFFD and then "A".
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            len = 1;
        } else {
            out.append(bytes.substr(0, len));
        }
        bytes.remove_prefix(len);
    }
    return out;
}

}  // namespace torvane
