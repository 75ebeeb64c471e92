#pragma once
// The sign-on daemon's local protocol, shared by torvane-pssod and its clients.
//
// One request and one reply per connection on a Unix stream socket. A message
// is an 8-byte header (two 32-bit big-endian lengths: the JSON text, then the
// secret) followed by the JSON object and the secret's bytes. The secret (a
// password) travels beside the JSON, never inside it, so that no JSON library
// ever copies it: only our own buffers hold it, and each is wiped.
//
// Requests: {"version": 1, "method": M, ...} with
//   "status"                                   anyone; secrets never included
//   "register-device" {"repair": bool}         root only
//   "register-user"   {"account"?, "userName"?, "interaction": bool}
//   "verify-user"     {"account"?, "userName"} + the password as the secret
//   "unregister-user" {"account"?}
//   "check-account"   {"account"}                                  root only
//   "check-password"  {"account", "offlineDays"?, "timeoutSeconds"?} + the password as the secret; root only
// An account other than the caller's own may be named by root only; the
// daemon takes the caller from the socket's peer credentials, never from the
// request. Replies: {"version": 1, "result": R, "message"?, "status"?} with R
// one of "success", "failed", "userInterfaceRequired", "form" (the client must
// ask for the password), "retry" (the check failed: "message" is for the
// user), "refused" ("message" says why). The two checks of the login
// process (pam_torvane) answer "success" with an "outcome": "registered" or
// "notRegistered" (check-account); "accepted", "acceptedOffline", "rejected",
// "notRegistered", "unavailable" or "throttled" (check-password). Their
// replies are flat, so the module reads them with a parser of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::psso::ipc {

inline constexpr int protocolVersion = 1;
inline constexpr std::size_t headerBytes = 8;
inline constexpr std::size_t maxRequestBytes = 16 * 1024;
inline constexpr std::size_t maxReplyBytes = 256 * 1024;
inline constexpr std::size_t maxSecretBytes = 4096;
inline constexpr std::size_t maxUserNameBytes = 1024;
// Nesting of arrays and objects: a request is flat; a reply's status nests a little.
inline constexpr int maxRequestDepth = 1;
inline constexpr int maxReplyDepth = 5;

inline constexpr const char* defaultSocketPath = "/run/torvane-psso/socket";
// check-password: how old an offline verifier may be, and how long the online check may take.
inline constexpr int defaultOfflineDays = 7;
inline constexpr int maxOfflineDays = 3650;
inline constexpr int defaultCheckTimeoutSeconds = 15;
inline constexpr int maxCheckTimeoutSeconds = 120;

// Bytes that are wiped (explicit_bzero) when dropped or replaced.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view bytes) : bytes_(bytes) {}
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    const std::string& bytes() const { return bytes_; }
    std::string& mutableBytes() { return bytes_; }
    bool empty() const { return bytes_.empty(); }
    void wipe();

private:
    std::string bytes_;
};

struct Message {
    std::string json;
    Secret secret;
};

// The two lengths of a header, or nothing when either is over its bound.
struct Header {
    std::uint32_t jsonBytes = 0;
    std::uint32_t secretBytes = 0;
};
std::optional<Header> decodeHeader(const unsigned char* bytes, std::size_t maxJson);
std::string encodeHeader(std::uint32_t jsonBytes, std::uint32_t secretBytes);

enum class IoStatus { ok, closed, timedOut, tooLarge, failed };
const char* describe(IoStatus status);

using Deadline = std::chrono::steady_clock::time_point;
// Reads one whole message before the deadline.
IoStatus readMessage(int fd, Deadline deadline, std::size_t maxJson, Message& message);
IoStatus writeMessage(int fd, Deadline deadline, std::string_view json, std::string_view secret = {});

// JSON nesting deeper than the bound, counted without parsing (strings skipped).
bool nestingWithin(std::string_view json, int maxDepth);

// Names Linux accepts for an account, directory-joined ones ("name@domain")
// included: UTF-8, 1 to 256 bytes, no control character, white space, ":",
// "/" or ",", not "." or "..", not starting with "-", not all digits.
bool isAccountName(std::string_view name);

enum class Method { status, registerDevice, registerUser, verifyUser, unregisterUser, checkAccount, checkPassword };
const char* methodName(Method method);

struct Request {
    Method method = Method::status;
    bool repair = false;
    bool interaction = false;
    std::optional<std::string> account;
    std::optional<std::string> userName;
    int offlineDays = defaultOfflineDays;
    int timeoutSeconds = defaultCheckTimeoutSeconds;
    Secret password;
};

// The request in a message, or nothing when its shape is wrong (unknown
// method or member, wrong type, bad account name, secret where none belongs).
std::optional<Request> parseRequest(Message message);
Message encodeRequest(const Request& request);

enum class Result { success, failed, userInterfaceRequired, form, retry, refused };
const char* resultName(Result result);

struct Reply {
    Result result = Result::failed;
    std::string message;
    nlohmann::json status;  // the "status" member of "status" replies; null otherwise
    std::string outcome;    // the "outcome" member of the checks' replies; empty otherwise
};
std::optional<Reply> parseReply(std::string_view json);
std::string encodeReply(const Reply& reply);

}  // namespace torvane::psso::ipc
