/*
 * Stores the failure kind beside the message that std::runtime_error keeps for what().
 */
#include "assertion/PSSOLoginRequestError.h"

namespace torvane::assertion {

PSSOLoginRequestError::PSSOLoginRequestError(Kind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

}  // namespace torvane::assertion
