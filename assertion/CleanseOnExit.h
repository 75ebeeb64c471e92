#pragma once

#include <span>
#include <string>

#include <openssl/crypto.h>

namespace torvane::assertion {

// Wipes secrets (content keys, shared secrets, plaintext) however the scope is left.
class CleanseOnExit {
public:
    explicit CleanseOnExit(std::span<unsigned char> bytes) noexcept : bytes_(bytes) {}
    explicit CleanseOnExit(std::string& text) noexcept
        : bytes_(reinterpret_cast<unsigned char*>(text.data()), text.size()) {}
    CleanseOnExit(const CleanseOnExit&) = delete;
    CleanseOnExit& operator=(const CleanseOnExit&) = delete;
    ~CleanseOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

private:
    std::span<unsigned char> bytes_;
};

}  // namespace torvane::assertion
