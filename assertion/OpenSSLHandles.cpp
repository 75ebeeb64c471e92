/*
 * Shares one fetched digest and one fetched cipher across the process, and turns OpenSSL's queued
 * errors into text for exceptions.
 */
#include "assertion/OpenSSLHandles.h"

#include <openssl/err.h>

namespace torvane::assertion {

const EVP_MD* sha256Digest() {
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> digest{EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
                                                                        &EVP_MD_free};
    // A failed fetch leaves the static pointer null for good, and the legacy getter then serves
    // every call.
    return digest ? digest.get() : EVP_sha256();
}

const EVP_CIPHER* aes256GCMCipher() {
    static const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher{
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), &EVP_CIPHER_free};
    return cipher ? cipher.get() : EVP_aes_256_gcm();
}

std::optional<std::string> takeOpenSSLError() {
    const unsigned long code = ERR_peek_error();
    if (code == 0) return std::nullopt;
    std::string description;
    // OpenSSL may have no text for a code; the formatted code is used then.
    if (const char* reason = ERR_reason_error_string(code))
        description = reason;
    else {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        description = buffer;
    }
    ERR_clear_error();
    return description;
}

}  // namespace torvane::assertion
