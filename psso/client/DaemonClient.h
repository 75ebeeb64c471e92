#pragma once
// The clients' side of the daemon's socket: one request, one reply.
#include <chrono>
#include <string>
#include <variant>

#include "psso/ipc/Protocol.h"

namespace torvane::psso::client {

struct ClientError {
    std::string description;  // one line for the user
};

// Connects, sends the request and waits for the reply within the bound. The
// request's password is wiped by its owner; the bytes this call copied are wiped here.
std::variant<ClientError, ipc::Reply> exchange(const std::string& socketPath, const ipc::Request& request,
                                               std::chrono::seconds bound);

// The socket the clients use: TORVANE_PSSO_SOCKET when set, else the default.
std::string socketPathFromEnvironment();

}  // namespace torvane::psso::client
