#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace torvane::assertion {

// OpenSSL objects are owned from the line that creates them.
using EVPPKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using EVPPKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using EVPMDCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using EVPCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

inline EVPPKeyPtr adoptKey(EVP_PKEY* key) noexcept { return {key, &EVP_PKEY_free}; }

// A second owner of a key the caller keeps (EVP_PKEY is reference counted).
inline EVPPKeyPtr retainKey(EVP_PKEY* key) noexcept {
    if (key != nullptr && EVP_PKEY_up_ref(key) != 1) return adoptKey(nullptr);
    return adoptKey(key);
}

// Algorithms fetched once per process. The legacy getters (EVP_sha256() and the like)
// make OpenSSL look the implementation up again on every use.
const EVP_MD* sha256Digest();
const EVP_CIPHER* aes256GCMCipher();

// The oldest entry of this thread's OpenSSL error queue, usually the root cause, in
// readable form; the queue is emptied. Nothing when OpenSSL recorded no error.
std::optional<std::string> takeOpenSSLError();

}  // namespace torvane::assertion
