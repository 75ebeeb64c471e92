#include "assertion/Base64URL.h"

#include <array>
#include <cstdint>

namespace torvane::assertion {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decodingTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i + 1 < sizeof alphabet; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    // The standard alphabet's "+" and "/" decode too: base64url text is mapped onto them.
    table['+'] = 62;
    table['/'] = 63;
    return table;
}

constexpr auto decoding = decodingTable();

}  // namespace

std::string base64URLEncodedString(ByteView bytes) {
    // Written through a pointer into a pre-sized string: request texts run to a few
    // kilobytes and are encoded several times per build.
    std::string text((bytes.size() * 4 + 2) / 3, '\0');
    char* out = text.data();
    const std::uint8_t* in = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 3; left -= 3, in += 3) {
        const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        *out++ = alphabet[(group >> 18) & 0x3F];
        *out++ = alphabet[(group >> 12) & 0x3F];
        *out++ = alphabet[(group >> 6) & 0x3F];
        *out++ = alphabet[group & 0x3F];
    }
    if (left > 0) {
        const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
        *out++ = alphabet[(group >> 18) & 0x3F];
        *out++ = alphabet[(group >> 12) & 0x3F];
        if (left == 2) *out++ = alphabet[(group >> 6) & 0x3F];
    }
    return text;
}

std::optional<Bytes> fromBase64URLEncoded(std::string_view base64URLEncoded) {
    std::string_view text = base64URLEncoded;
    // Missing padding is made up to a multiple of four; padding already present must
    // not exceed what the last group needs ("YQ=" becomes "YQ==", "YWJj=" is invalid).
    std::size_t padding = 0;
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        ++padding;
    }
    const std::size_t rest = text.size() % 4;
    const std::size_t needed = rest == 0 ? 0 : 4 - rest;
    if (rest == 1 || padding > needed) return std::nullopt;

    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        const std::uint8_t value = decoding[static_cast<unsigned char>(c)];
        if (value == invalid) return std::nullopt;
        group = (group << 6) | value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits));
            group &= (1u << bits) - 1;
        }
    }
    return bytes;
}

}  // namespace torvane::assertion
