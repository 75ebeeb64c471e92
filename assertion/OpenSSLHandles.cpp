#include "assertion/OpenSSLHandles.h"

#include <openssl/err.h>

namespace torvane::assertion {

std::optional<std::string> takeOpenSSLError()
{
    const unsigned long code = ERR_peek_error();
    if (code == 0)
        return std::nullopt;
    std::string description;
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
