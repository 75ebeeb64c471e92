// One login request build beside the OpenSSL primitives it cannot avoid: one P-256 key
// generation, one ECDH, one ECDSA signature and one small AES-GCM seal. The report ends
// with the ratio build / (sum of the primitives); everything else a build does
// (JSON, base64url, the KDF hash, random nonce and IV) should stay well inside 1.3x.
// The primitives use the same pre-fetched algorithms as the builder, so the comparison
// is with OpenSSL at its best.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <tuple>

#include <time.h>
#include <string>

#include <openssl/evp.h>

#include "assertion/OpenSSLHandles.h"
#include "assertion/PSSOLoginRequestBuilder.h"

namespace {

using namespace torvane::assertion;

// The curve can be set only between keygen_init and keygen. Because key starts as null,
// EVP_PKEY_keygen allocates the object, which then passes to the returned handle. A failure
// aborts, since timings taken after it would mean nothing.
EVPPKeyPtr newP256Key() {
    EVPPKeyCtxPtr context{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free};
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(context.get(), "P-256") != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
        std::abort();
    return adoptKey(key);
}

// Inputs shared by the benchmarks, built once. For the two strings of repeated letters only the
// length matters, as it sets how much is hashed or authenticated. The AES key and IV stay the same
// in every iteration; the sealed output is thrown away.
struct Fixture {
    EVPPKeyPtr signing = newP256Key();
    EVPPKeyPtr deviceEncryption = newP256Key();
    EVPPKeyPtr server = newP256Key();
    EVPPKeyPtr ephemeral = newP256Key();
    // About the size of a real signing input: header and claims with the assertion.
    std::string signingInput = std::string(1400, 'e');
    std::string plaintext = R"({"password":"correct horse battery"})";
    std::string additionalData = std::string(420, 'h');
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> iv{};
};

// The four keys are generated on the first call. The benchmarks call this before their timing
// loop, so that cost stays out of the results.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The key is freed on return, so its release is part of the measured time.
void keyGeneration() {
    EVPPKeyPtr key = newP256Key();
    benchmark::DoNotOptimize(key.get());
}

// One derivation between the ephemeral private key and the server's key, including the making of
// its context. The last argument of set_peer_ex, 0, skips the check of the peer's key, which the
// builder likewise does at construction and not per build. The shared secret is the 32-byte x
// coordinate of a P-256 point.
void ecdh(Fixture& f) {
    EVPPKeyCtxPtr context{EVP_PKEY_CTX_new_from_pkey(nullptr, f.ephemeral.get(), nullptr), &EVP_PKEY_CTX_free};
    std::array<unsigned char, 32> secret{};
    std::size_t length = secret.size();
    if (EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(context.get(), f.server.get(), 0) != 1 ||
        EVP_PKEY_derive(context.get(), secret.data(), &length) != 1)
        std::abort();
    benchmark::DoNotOptimize(secret.data());
}

// Hashes the 1400-byte input and signs the digest in one call, so SHA-256 is part of this figure.
// A DER signature for P-256 takes at most 72 bytes (two integers of up to 33 bytes with their
// headers), which fits the 80-byte buffer; length goes in as the capacity and comes back as the
// size used.
void ecdsaSignature(Fixture& f) {
    EVPMDCtxPtr context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    std::array<unsigned char, 80> der{};
    std::size_t length = der.size();
    if (EVP_DigestSignInit(context.get(), nullptr, sha256Digest(), nullptr, f.signing.get()) != 1 ||
        EVP_DigestSign(context.get(), der.data(), &length,
                       reinterpret_cast<const unsigned char*>(f.signingInput.data()), f.signingInput.size()) != 1)
        std::abort();
    benchmark::DoNotOptimize(der.data());
}

// The order is fixed by GCM: key and IV, then the additional data (the update with a null output),
// then the plaintext, and the tag only after the final call. The 36-byte plaintext gives 36 bytes
// of ciphertext, so the final call points just past them; it adds no bytes in this mode.
void aesGCMSeal(Fixture& f) {
    EVPCipherCtxPtr context{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    std::array<unsigned char, 64> ciphertext{};
    std::array<unsigned char, 16> tag{};
    int length = 0;
    if (EVP_EncryptInit_ex2(context.get(), aes256GCMCipher(), f.key.data(), f.iv.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(f.additionalData.data()),
                          static_cast<int>(f.additionalData.size())) != 1 ||
        EVP_EncryptUpdate(context.get(), ciphertext.data(), &length,
                          reinterpret_cast<const unsigned char*>(f.plaintext.data()),
                          static_cast<int>(f.plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), ciphertext.data() + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1)
        std::abort();
    benchmark::DoNotOptimize(tag.data());
}

void BM_P256KeyGeneration(benchmark::State& state) {
    for (auto _ : state) keyGeneration();
}
// RatioReporter::Finalize() looks results up by the registered name, so renaming one of these
// benchmarks without changing it there makes the separate-runs line disappear.
BENCHMARK(BM_P256KeyGeneration);

void BM_ECDH(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) ecdh(f);
}
BENCHMARK(BM_ECDH);

void BM_ECDSASignature(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) ecdsaSignature(f);
}
BENCHMARK(BM_ECDSASignature);

void BM_AESGCMSeal(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) aesGCMSeal(f);
}
BENCHMARK(BM_AESGCMSeal);

// Runs the four primitives in one loop as a cross-check on adding up their separate results, which
// are taken with each one running alone.
void BM_PrimitivesSum(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        keyGeneration();
        ecdh(f);
        ecdsaSignature(f);
        aesGCMSeal(f);
    }
}
BENCHMARK(BM_PrimitivesSum);

// The builder is made before the loop, so the key export and point check in its constructor are
// not counted. It takes ownership of the handles it is given, hence retainKey(): the fixture's own
// keys must stay usable for the other benchmarks. The password is the one inside the fixture's
// plaintext.
void BM_Build(benchmark::State& state) {
    Fixture& f = fixture();
    const PSSOLoginRequestBuilder builder("com.torvane.desktop.pssoextension", retainKey(f.signing.get()),
                                          "AA1gq-6ysxq_i-w6-S8kv7JQ1lIiSbpG5EacSr9b_a8",
                                          retainKey(f.deviceEncryption.get()), retainKey(f.server.get()));
    for (auto _ : state) {
        std::string request =
            builder.build("jane.doe@example.com", "correct horse battery", "4A6F1E2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
        benchmark::DoNotOptimize(request.data());
    }
}
BENCHMARK(BM_Build);

// CPU time used by the calling thread, in seconds: 2 s and 500,000,000 ns give 2.5. Only
// differences between two readings are meaningful, and time spent waiting for a processor does not
// count.
double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Builds and primitive sets taken in turn, each timed on the thread's CPU clock: on a
// shared machine, runs measured a second apart see different contention, while
// alternating runs see the same. This gives the headline ratio.
void BM_BuildVersusPrimitives(benchmark::State& state) {
    Fixture& f = fixture();
    const PSSOLoginRequestBuilder builder("com.torvane.desktop.pssoextension", retainKey(f.signing.get()),
                                          "AA1gq-6ysxq_i-w6-S8kv7JQ1lIiSbpG5EacSr9b_a8",
                                          retainKey(f.deviceEncryption.get()), retainKey(f.server.get()));
    double buildSeconds = 0;
    double primitiveSeconds = 0;
    // The reading in the middle ends the build and starts the primitives, so no time falls between
    // the two. The request string is released at the end of the iteration, after the last reading,
    // and so enters neither sum.
    for (auto _ : state) {
        const double start = threadCPUSeconds();
        std::string request =
            builder.build("jane.doe@example.com", "correct horse battery", "4A6F1E2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
        benchmark::DoNotOptimize(request.data());
        const double built = threadCPUSeconds();
        keyGeneration();
        ecdh(f);
        ecdsaSignature(f);
        aesGCMSeal(f);
        const double done = threadCPUSeconds();
        buildSeconds += built - start;
        primitiveSeconds += done - built;
    }
    // Totals are divided by the iterations and scaled to microseconds: 0.2 s over 1000 iterations
    // is 200 us. The ratio is that of the totals, so one slow iteration weighs by its duration
    // only.
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["build_us"] = buildSeconds / iterations * 1e6;
    state.counters["primitives_us"] = primitiveSeconds / iterations * 1e6;
    state.counters["ratio"] = buildSeconds / primitiveSeconds;
}
BENCHMARK(BM_BuildVersusPrimitives);

// Prints the usual table, then the ratio of a build to the sum of its primitives, in
// CPU time: other work on a shared machine inflates wall-clock time unevenly.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps CPU nanoseconds per iteration by benchmark name: 0.5 s over 10,000 iterations is
    // stored as 50,000. Aggregate rows such as means are skipped, and with repetitions the last
    // one replaces those before it. A run with a ratio counter must have the other two counters as
    // well, because at() throws when one is missing.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            nanoseconds_[run.benchmark_name()] = run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            if (const auto ratio = run.counters.find("ratio"); ratio != run.counters.end()) {
                alternating_ = {run.counters.at("build_us").value, run.counters.at("primitives_us").value,
                                ratio->second.value};
            }
        }
    }

    // Runs once after the last benchmark, when the figures it compares have been collected.
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (alternating_) {
            const auto [build, primitives, ratio] = *alternating_;
            std::printf(
                "\nAlternating runs, CPU time: build %.1f us, its primitives %.1f us: build / primitives = %.3f "
                "(target <= 1.3)\n",
                build, primitives, ratio);
        }
        // Gives 0 for a benchmark that did not run; the contains() test keeps operator[] from
        // inserting an entry.
        const auto time = [this](const std::string& name) {
            return nanoseconds_.contains(name) ? nanoseconds_[name] : 0.0;
        };
        const double build = time("BM_Build");
        const double separately =
            time("BM_P256KeyGeneration") + time("BM_ECDH") + time("BM_ECDSASignature") + time("BM_AESGCMSeal");
        const double together = time("BM_PrimitivesSum");
        // A filter can leave benchmarks out. With BM_Build alone, for example, both primitive sums
        // are 0 and the ratios would divide by zero.
        if (build <= 0 || separately <= 0 || together <= 0) return;
        std::printf(
            "Separate runs, CPU time: build %.1f us; primitives %.1f us one by one, %.1f us in one loop: ratios %.3f, "
            "%.3f\n",
            build / 1e3, separately / 1e3, together / 1e3, build / separately, build / together);
    }

private:
    std::map<std::string, double> nanoseconds_;
    // Build time and primitives time in microseconds, then their ratio; empty until
    // BM_BuildVersusPrimitives has reported.
    std::optional<std::tuple<double, double, double>> alternating_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize() has already removed the library's own flags from argv, so whatever is left is a
    // mistake and ends the program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#ifndef __OPTIMIZE__
    std::fprintf(
        stderr,
        "note: built without optimisation; configure with -DCMAKE_BUILD_TYPE=Release for representative figures\n");
#endif
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
