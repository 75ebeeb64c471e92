#pragma once
// Ports on 127.0.0.1 for tests of failing connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace torvane::testing {

// A port nobody listens on: bound once to find it free, then closed. (Web
// engines refuse well-known ports such as 9 outright, which tests something else.)
inline int closedLoopbackPort() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

}  // namespace torvane::testing
