// The sign-on server's answers: the key set (and each key's import) and the
// nonce answer, read with the bounded reader.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "psso/ServerDocuments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto set = torvane::psso::JWKSet::read(text);
    if (auto* keys = std::get_if<torvane::psso::JWKSet>(&set)) {
        for (const auto& key : keys->keys) key.ecPublicSecKey();
    }
    torvane::psso::NonceResponse::read(text);
    return 0;
}
