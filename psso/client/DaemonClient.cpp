/*
 * Carries one request to the sign-on daemon over a Unix stream socket and brings back one parsed
 * reply. Each failure checked here becomes a ClientError with a line for the user instead of an
 * exception. The connection serves a single exchange, and sending and receiving draw on one shared
 * deadline.
 */
#include "psso/client/DaemonClient.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/UniqueFd.h"

namespace torvane::psso::client {

std::string socketPathFromEnvironment() {
    // A variable that is set but empty counts as unset.
    const char* path = std::getenv("TORVANE_PSSO_SOCKET");
    return path && *path ? path : ipc::defaultSocketPath;
}

std::variant<ClientError, ipc::Reply> exchange(const std::string& socketPath, const ipc::Request& request,
                                               std::chrono::seconds bound) {
    // Fixed once, so time spent sending shortens the wait for the reply: with a bound of 30
    // seconds, a 10-second send leaves 20.
    auto deadline = std::chrono::steady_clock::now() + bound;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // NUL.
    if (socketPath.size() >= sizeof address.sun_path) return ClientError{"the socket path is too long"};
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ClientError{std::string("cannot make a socket: ") + std::strerror(errno)};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return ClientError{"cannot reach the sign-on daemon at " + socketPath + ": " + std::strerror(errno) +
                           " (is torvane-pssod running?)"};
    }
    ipc::Message message = ipc::encodeRequest(request);
    if (auto status = ipc::writeMessage(fd.get(), deadline, message.json, message.secret.bytes());
        status != ipc::IoStatus::ok) {
        return ClientError{std::string("cannot send to the sign-on daemon: ") + ipc::describe(status)};
    }
    // Done before the wait for the reply, so this copy of the password does not stay in memory
    // meanwhile.
    message.secret.wipe();
    ipc::Message answer;
    if (auto status = ipc::readMessage(fd.get(), deadline, ipc::maxReplyBytes, answer); status != ipc::IoStatus::ok) {
        return ClientError{std::string("no answer from the sign-on daemon: ") + ipc::describe(status)};
    }
    auto reply = ipc::parseReply(answer.json);
    // Replies carry no secret part; one that does is rejected even if its JSON parses.
    if (!reply || !answer.secret.empty()) return ClientError{"the sign-on daemon's answer is malformed"};
    return *reply;
}

}  // namespace torvane::psso::client
