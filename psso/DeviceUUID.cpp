#include "psso/DeviceUUID.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

namespace torvane::psso {
namespace {

// Our own fixed application ID (a random version 4 UUID made once for this
// purpose): 4831e219-4d68-41c9-abf9-4def4f6e5242. Changing it changes every
// device's UUID.
constexpr std::array<unsigned char, 16> applicationID = {0x48, 0x31, 0xe2, 0x19, 0x4d, 0x68, 0x41, 0xc9,
                                                         0xab, 0xf9, 0x4d, 0xef, 0x4f, 0x6e, 0x52, 0x42};

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

bool isUUID(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string applicationSpecificMachineUUID(const std::string& machineID) {
    if (machineID.size() != 32) return {};
    std::array<unsigned char, 16> id{};
    bool allZero = true;
    for (std::size_t i = 0; i < id.size(); ++i) {
        int high = hexValue(machineID[2 * i]);
        int low = hexValue(machineID[2 * i + 1]);
        if (high < 0 || low < 0) return {};
        id[i] = static_cast<unsigned char>(high << 4 | low);
        allZero = allZero && id[i] == 0;
    }
    if (allZero) return {};  // systemd's "no machine ID"

    // HMAC-SHA256 keyed with the machine ID over the application ID; the first
    // 16 bytes, marked as a version 4 UUID of the RFC 4122 variant.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    bool made = HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), applicationID.data(), applicationID.size(),
                     digest.data(), &length) != nullptr &&
                length >= 16;
    OPENSSL_cleanse(id.data(), id.size());
    if (!made) return {};
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);

    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    OPENSSL_cleanse(digest.data(), digest.size());
    return text;
}

std::string deviceUUID(const std::string& productUUIDPath, const std::string& machineIDPath) {
    // Readable by root only on most systems; the host runs as root.
    std::string product = firstLine(productUUIDPath);
    if (isUUID(product)) return product;
    return applicationSpecificMachineUUID(firstLine(machineIDPath));
}

}  // namespace torvane::psso
