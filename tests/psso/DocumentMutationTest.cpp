// Server answers are input others control: mutated key sets and nonce answers
// (a fixed seed, so every run sees the same cases) must decode or be refused,
// never crash or throw. Under the sanitizers this also checks memory use.
#include <gtest/gtest.h>

#include <random>

#include "psso/ServerDocuments.h"

namespace torvane::psso {
namespace {

std::string mutate(std::string text, std::mt19937& random) {
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<int> byte(0, 255);
    int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        std::size_t at = random() % text.size();
        switch (kind(random)) {
            case 0: text[at] = static_cast<char>(byte(random)); break;
            case 1: text.erase(at, 1 + random() % 8); break;
            case 2: text.insert(at, text.substr(random() % text.size(), 1 + random() % 16)); break;
            default: text.resize(at); break;
        }
    }
    return text;
}

TEST(DocumentMutationTest, MutatedAnswersDecodeOrAreRefused) {
    const std::string seeds[] = {
        R"({"keys":[{"kty":"EC","crv":"P-256","use":"sig","x":"WKn-ZIGevcwGIyyrzFoZNBdaq9_TsqzGHwHitJBcBmU","y":"y77t-RvAHRKTsSGdIYUfweuOvwrvDD-Q3Hv5J0fSKbE"},{"kty":"EC","crv":"P-256","use":"enc","x":"WKn-ZIGevcwGIyyrzFoZNBdaq9_TsqzGHwHitJBcBmU","y":"y77t-RvAHRKTsSGdIYUfweuOvwrvDD-Q3Hv5J0fSKbE"}]})",
        R"({"Nonce":"0d8f0a52-5b7e-4c55-9d0b-2f1f4c1b6b8e"})",
    };
    std::mt19937 random(20261216);
    int decoded = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = mutate(seeds[i % 2], random);
        ASSERT_NO_THROW({
            if (auto set = JWKSet::decode(text)) {
                ++decoded;
                for (const auto& key : set->keys) key.ecPublicSecKey();
            } else {
                ++refused;
            }
            NonceResponse::decode(text);
        }) << text;
    }
    // Both outcomes occur, so the mutations reach past the JSON parser.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace torvane::psso
