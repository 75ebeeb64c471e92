#pragma once
// The one copy of a secret (the password typed into the form) that the sign-on
// code keeps while it works: wiped with OPENSSL_cleanse when it goes, however
// the work ends (success, a failed exchange, cancellation, an exception).
// Neither copyable nor movable, so no unwiped copy is left behind by a move.
#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace torvane::psso {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : text_(text) {}
    ~SecretString() { wipe(); }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

    void assign(std::string_view text) {
        wipe();
        text_.assign(text);
    }
    void wipe() {
        OPENSSL_cleanse(text_.data(), text_.size());
        text_.clear();
    }

private:
    std::string text_;
};

}  // namespace torvane::psso
