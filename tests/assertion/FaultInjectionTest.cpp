// Error paths that OpenSSL only takes when it is out of memory or entropy. This test
// binary defines a few OpenSSL functions itself; the builder, linked statically into
// it, calls these, and they fail on request or forward to libcrypto's own.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "assertion/PSSOLoginRequestBuilder.h"
#include "tests/assertion/AssertionTestSupport.h"

namespace {

enum class Fault { none, randomBytes, sealFinal, signature };
Fault injected = Fault::none;
int callsBeforeFault = 0;  // calls of the faulty function that still succeed

bool shouldFail(Fault fault) {
    if (injected != fault) return false;
    return callsBeforeFault-- <= 0;
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int RAND_bytes(unsigned char* buffer, int count) {
    if (shouldFail(Fault::randomBytes)) return 0;
    static const auto forward = real<int (*)(unsigned char*, int)>("RAND_bytes");
    return forward(buffer, count);
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* context, unsigned char* out, int* length) {
    if (shouldFail(Fault::sealFinal)) return 0;
    static const auto forward = real<int (*)(EVP_CIPHER_CTX*, unsigned char*, int*)>("EVP_EncryptFinal_ex");
    return forward(context, out, length);
}

int EVP_DigestSign(EVP_MD_CTX* context, unsigned char* signature, size_t* length, const unsigned char* data,
                   size_t count) {
    if (shouldFail(Fault::signature)) return 0;
    static const auto forward =
        real<int (*)(EVP_MD_CTX*, unsigned char*, size_t*, const unsigned char*, size_t)>("EVP_DigestSign");
    return forward(context, signature, length, data, count);
}

}  // extern "C"

namespace torvane::assertion {
namespace {

TEST(FaultInjection, FailuresBecomeTypedErrors) {
    EVPPKeyPtr signingKey = test::generateECKey("P-256");
    EVPPKeyPtr deviceKey = test::generateECKey("P-256");
    EVPPKeyPtr serverKey = test::generateECKey("P-256");
    ASSERT_TRUE(signingKey && deviceKey && serverKey);
    const PSSOLoginRequestBuilder builder("client", retainKey(signingKey.get()), "kid", retainKey(deviceKey.get()),
                                          retainKey(serverKey.get()));

    struct Case {
        const char* name;
        Fault fault;
        int callsBeforeFault;
        PSSOLoginRequestError::Kind kind;
        std::string message;
    } const cases[] = {
        // A build draws random bytes twice through RAND_bytes: the nonce, then the IV.
        {"no random nonce", Fault::randomBytes, 0, PSSOLoginRequestError::Kind::encoding,
         "random nonce unavailable: unknown error"},
        {"no random IV", Fault::randomBytes, 1, PSSOLoginRequestError::Kind::encoding,
         "AES-GCM seal failed: no random initialisation vector"},
        {"sealing fails", Fault::sealFinal, 0, PSSOLoginRequestError::Kind::encoding,
         "AES-GCM seal failed: unknown error"},
        {"signing refused", Fault::signature, 0, PSSOLoginRequestError::Kind::signing, "unknown Security error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        injected = c.fault;
        callsBeforeFault = c.callsBeforeFault;
        try {
            builder.build("alice", "pw", "n");
            ADD_FAILURE() << "built";
        } catch (const PSSOLoginRequestError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.message(), c.message);
        }
        injected = Fault::none;
    }
    // Without faults the same builder works: a failed build leaves nothing behind.
    EXPECT_TRUE(test::verifyES256(builder.build("alice", "pw", "n"), *test::publicHalf(*signingKey)));
}

}  // namespace
}  // namespace torvane::assertion
