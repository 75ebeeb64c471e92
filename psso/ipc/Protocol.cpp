/*
 * Frames, validates and encodes the messages exchanged over the socket. A message is a header with
 * two lengths, then a JSON object, then the raw secret, so the password stays out of the JSON
 * text. readMessage checks the lengths before it allocates, and parseRequest or parseReply then
 * turns the JSON into a typed value; encodeRequest, encodeReply and writeMessage go the other way.
 * One deadline covers a whole message, however many reads or writes it takes. After a partial
 * transfer the stream stands in the middle of a message and cannot carry another.
 */
#include "psso/ipc/Protocol.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Utf8.h"

namespace torvane::psso::ipc {
namespace {

using nlohmann::json;

// Bounds the wait to what poll accepts. A passed deadline gives 0, because a negative timeout
// would make poll wait forever. With 330 seconds left it gives 60000, and waitFor simply polls
// again after that minute.
int remainingMilliseconds(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// Waits for the descriptor; false once the deadline passed.
bool waitFor(int fd, short events, Deadline deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        int ms = remainingMilliseconds(deadline);
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // let the read or write report it
        // A timeout from poll is not yet the end: it may be the one-minute cap, or a remainder
        // under a millisecond that was rounded down to 0.
        if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

// Fills exactly size bytes or says why not; size 0 succeeds without touching the socket. atStart
// marks a message boundary, where the peer may hang up in the normal way.
IoStatus readExactly(int fd, char* into, std::size_t size, Deadline deadline, bool atStart) {
    std::size_t done = 0;
    while (done < size) {
        if (!waitFor(fd, POLLIN, deadline)) return IoStatus::timedOut;
        // Non-blocking even after poll, since readiness can prove false and a blocking recv would
        // ignore the deadline. EAGAIN then leads back to waitFor.
        ssize_t n = ::recv(fd, into + done, size - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return IoStatus::failed;
        // End of stream before the first header byte is closed; after 3 bytes of a header, or
        // anywhere in the body, it is failed.
        if (n == 0) return atStart && done == 0 ? IoStatus::closed : IoStatus::failed;
        done += static_cast<std::size_t>(n);
    }
    return IoStatus::ok;
}

IoStatus writeAll(int fd, std::string_view bytes, Deadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) return IoStatus::timedOut;
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE could end the
        // process. A short send just advances done.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return IoStatus::failed;
        done += static_cast<std::size_t>(n);
    }
    return IoStatus::ok;
}

// The bytes 0, 0, 1, 2 give 256 + 2 = 258. Each is widened before the shift because a plain byte
// becomes a signed int, which a shift by 24 can overflow.
std::uint32_t bigEndian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A flat JSON object within the bounds, or a discarded value.
json parseObject(std::string_view text, int maxDepth) {
    // Depth is counted on the raw text, so a deeply nested input is turned away before any tree is
    // built for it. With a limit of 1, {"a":1} passes and {"a":[1]} does not.
    if (!nestingWithin(text, maxDepth) || !isValidUTF8(text)) return json(json::value_t::discarded);
    // The false argument makes a syntax error yield a discarded value and not an exception; that
    // is no object, so the next test catches it as well.
    json document = json::parse(text, nullptr, false);
    if (!document.is_object()) return json(json::value_t::discarded);
    return document;
}

}  // namespace

// Moving a std::string may copy a short text and leave its characters in the source's inline
// buffer, so the source is wiped too.
Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
    // Without this test a self-assignment would wipe the secret it is meant to keep.
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.wipe();
    }
    return *this;
}

// Growing to the capacity stays within the current buffer, so nothing is reallocated before the
// zeroing. explicit_bzero is used because a plain memset on dying data may be optimised away. The
// string ends up empty.
void Secret::wipe() {
    // The whole capacity: a shorter string may have held a longer one before.
    bytes_.resize(bytes_.capacity());
    ::explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

// Needs eight readable bytes: the JSON length, then the secret length.
std::optional<Header> decodeHeader(const unsigned char* bytes, std::size_t maxJson) {
    Header header{bigEndian(bytes), bigEndian(bytes + 4)};
    // Refused here, a huge claimed length costs no allocation. Zero is wrong for the JSON, which
    // must hold an object, but normal for the secret.
    if (header.jsonBytes == 0 || header.jsonBytes > maxJson || header.secretBytes > maxSecretBytes) {
        return std::nullopt;
    }
    return header;
}

std::string encodeHeader(std::uint32_t jsonBytes, std::uint32_t secretBytes) {
    std::string header(headerBytes, '\0');
    for (int i = 0; i < 4; ++i) {
        // Highest byte first, the reverse of bigEndian: for i = 0 the shift is 24, for i = 3 it is
        // 0, so 300 becomes 0, 0, 1, 44.
        header[static_cast<std::size_t>(i)] = static_cast<char>((jsonBytes >> (24 - 8 * i)) & 0xff);
        header[static_cast<std::size_t>(4 + i)] = static_cast<char>((secretBytes >> (24 - 8 * i)) & 0xff);
    }
    return header;
}

const char* describe(IoStatus status) {
    switch (status) {
        case IoStatus::ok: return "ok";
        case IoStatus::closed: return "connection closed";
        case IoStatus::timedOut: return "timed out";
        case IoStatus::tooLarge: return "message too large";
        case IoStatus::failed: return "connection failed";
    }
    return "?";
}

// The message is complete only when ok is returned; on another status it may be partly filled.
IoStatus readMessage(int fd, Deadline deadline, std::size_t maxJson, Message& message) {
    unsigned char raw[headerBytes];
    if (auto status = readExactly(fd, reinterpret_cast<char*>(raw), headerBytes, deadline, true);
        status != IoStatus::ok) {
        return status;
    }
    auto header = decodeHeader(raw, maxJson);
    // Also the answer to a JSON length of zero, which decodeHeader refuses in the same way.
    if (!header) return IoStatus::tooLarge;
    message.json.assign(header->jsonBytes, '\0');
    if (auto status = readExactly(fd, message.json.data(), header->jsonBytes, deadline, false);
        status != IoStatus::ok) {
        return status;
    }
    // Sized once, so the secret is never moved to a bigger buffer and left behind.
    std::string& secret = message.secret.mutableBytes();
    secret.reserve(maxSecretBytes);
    secret.assign(header->secretBytes, '\0');
    // An empty secret succeeds at once. A hang-up here is a cut-off message, hence false for
    // atStart.
    return readExactly(fd, secret.data(), header->secretBytes, deadline, false);
}

IoStatus writeMessage(int fd, Deadline deadline, std::string_view json, std::string_view secret) {
    // Tested before the first byte goes out, so tooLarge leaves the stream untouched. The reply
    // limit applies to requests as well; the reader enforces its own maxJson.
    if (json.size() > maxReplyBytes || secret.size() > maxSecretBytes) return IoStatus::tooLarge;
    auto header = encodeHeader(static_cast<std::uint32_t>(json.size()), static_cast<std::uint32_t>(secret.size()));
    if (auto status = writeAll(fd, header, deadline); status != IoStatus::ok) return status;
    if (auto status = writeAll(fd, json, deadline); status != IoStatus::ok) return status;
    return writeAll(fd, secret, deadline);
}

// Counts open brackets and does not validate; unbalanced text is left to the parser. Brackets
// inside strings do not count, so {"a":"[[["} has depth 1.
bool nestingWithin(std::string_view json, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : json) {
        if (inString) {
            // The character after a backslash is skipped, so \" does not end the string, while in
            // \\" the second backslash is used up and the quote does.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > maxDepth) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

// The limit is 256 bytes, not characters. Names that could pass for a path, an option or a numeric
// id are refused: "..", "-x" and "1000" fail, "1000a" passes.
bool isAccountName(std::string_view name) {
    if (name.empty() || name.size() > 256 || name == "." || name == ".." || name[0] == '-') return false;
    if (!isValidUTF8(name)) return false;
    bool allDigits = true;
    for (char c : name) {
        // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would fall
        // under the control-character test without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == ' ' || c == ':' || c == '/' || c == ',') return false;
        allDigits = allDigits && c >= '0' && c <= '9';
    }
    return !allDigits;
}

// These names are the wire format. parseRequest looks them up through this same function, so both
// directions agree.
const char* methodName(Method method) {
    switch (method) {
        case Method::status: return "status";
        case Method::registerDevice: return "register-device";
        case Method::registerUser: return "register-user";
        case Method::verifyUser: return "verify-user";
        case Method::unregisterUser: return "unregister-user";
        case Method::checkAccount: return "check-account";
        case Method::checkPassword: return "check-password";
    }
    return "?";
}

// Strict on purpose of safety is not needed to read it: an unknown key, a wrong type, a value out
// of range or a key of another method refuses the whole request. The message is taken by value so
// that its secret can be moved out.
std::optional<Request> parseRequest(Message message) {
    json document = parseObject(message.json, maxRequestDepth);
    if (document.is_discarded()) return std::nullopt;
    auto version = document.find("version");
    auto method = document.find("method");
    if (version == document.end() || !version->is_number_integer() || version->get<long long>() != protocolVersion) {
        return std::nullopt;
    }
    if (method == document.end() || !method->is_string()) return std::nullopt;

    Request request;
    const std::string& name = method->get_ref<const std::string&>();
    bool found = false;
    // A new method must be added to this list as well as to methodName, or its requests are
    // refused as unknown.
    for (Method m : {Method::status, Method::registerDevice, Method::registerUser, Method::verifyUser,
                     Method::unregisterUser, Method::checkAccount, Method::checkPassword}) {
        if (name == methodName(m)) {
            request.method = m;
            found = true;
        }
    }
    if (!found) return std::nullopt;

    for (auto& [key, value] : document.items()) {
        if (key == "version" || key == "method") continue;
        Method m = request.method;
        if (key == "repair" && m == Method::registerDevice && value.is_boolean()) {
            request.repair = value.get<bool>();
        } else if (key == "interaction" && m == Method::registerUser && value.is_boolean()) {
            request.interaction = value.get<bool>();
        } else if (key == "account" &&
                   (m == Method::registerUser || m == Method::verifyUser || m == Method::unregisterUser ||
                    m == Method::checkAccount || m == Method::checkPassword) &&
                   value.is_string() && isAccountName(value.get_ref<const std::string&>())) {
            request.account = value.get<std::string>();
        } else if (key == "userName" && (m == Method::registerUser || m == Method::verifyUser) && value.is_string() &&
                   value.get_ref<const std::string&>().size() <= maxUserNameBytes) {
            request.userName = value.get<std::string>();
        } else if (key == "offlineDays" && m == Method::checkPassword && value.is_number_integer() &&
                   value.get<long long>() >= 0 && value.get<long long>() <= maxOfflineDays) {
            request.offlineDays = static_cast<int>(value.get<long long>());
        } else if (key == "timeoutSeconds" && m == Method::checkPassword && value.is_number_integer() &&
                   value.get<long long>() >= 1 && value.get<long long>() <= maxCheckTimeoutSeconds) {
            request.timeoutSeconds = static_cast<int>(value.get<long long>());
        } else {
            return std::nullopt;
        }
    }
    // The loop judges keys that are present; this catches one that is absent. For the other
    // methods the account is optional.
    if ((request.method == Method::checkAccount || request.method == Method::checkPassword) && !request.account) {
        return std::nullopt;
    }
    if (request.method == Method::verifyUser || request.method == Method::checkPassword) {
        if (request.method == Method::verifyUser && (!request.userName || request.userName->empty())) {
            return std::nullopt;
        }
        // A secret must come with verify-user and check-password and with nothing else; the branch
        // below refuses a stray one.
        if (message.secret.empty()) return std::nullopt;
        // Moved, not copied, so the message's own copy is wiped by the move.
        request.password = std::move(message.secret);
    } else if (!message.secret.empty()) {
        return std::nullopt;
    }
    return request;
}

// account and userName are written for any method once set, so the caller must set just what the
// method takes: an account on register-device would be refused by parseRequest.
Message encodeRequest(const Request& request) {
    json document = {{"version", protocolVersion}, {"method", methodName(request.method)}};
    // Written for this method alone, because parseRequest refuses the key elsewhere; the same
    // holds for interaction and the two check-password numbers.
    if (request.method == Method::registerDevice) document["repair"] = request.repair;
    if (request.method == Method::registerUser) document["interaction"] = request.interaction;
    if (request.account) document["account"] = *request.account;
    if (request.userName) document["userName"] = *request.userName;
    if (request.method == Method::checkPassword) {
        document["offlineDays"] = request.offlineDays;
        document["timeoutSeconds"] = request.timeoutSeconds;
    }
    Message message;
    message.json = document.dump();
    if (request.method == Method::verifyUser || request.method == Method::checkPassword) {
        message.secret.mutableBytes().reserve(maxSecretBytes);
        // The request is const, so this is a second copy; the caller's password is still there and
        // has to be wiped separately.
        message.secret.mutableBytes().assign(request.password.bytes());
    }
    return message;
}

const char* resultName(Result result) {
    switch (result) {
        case Result::success: return "success";
        case Result::failed: return "failed";
        case Result::userInterfaceRequired: return "userInterfaceRequired";
        case Result::form: return "form";
        case Result::retry: return "retry";
        case Result::refused: return "refused";
    }
    return "?";
}

// More lenient than parseRequest: unknown keys are ignored and optional ones may be missing,
// leaving the defaults. A known key of the wrong type still refuses the reply.
std::optional<Reply> parseReply(std::string_view text) {
    json document = parseObject(text, maxReplyDepth);
    if (document.is_discarded()) return std::nullopt;
    auto version = document.find("version");
    auto result = document.find("result");
    if (version == document.end() || !version->is_number_integer() || version->get<long long>() != protocolVersion) {
        return std::nullopt;
    }
    if (result == document.end() || !result->is_string()) return std::nullopt;
    Reply reply;
    bool found = false;
    // The counterpart of resultName: a result missing from this list would be encoded by one side
    // and refused by the other.
    for (Result r : {Result::success, Result::failed, Result::userInterfaceRequired, Result::form, Result::retry,
                     Result::refused}) {
        if (*result == resultName(r)) {
            reply.result = r;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    if (auto message = document.find("message"); message != document.end()) {
        if (!message->is_string()) return std::nullopt;
        reply.message = message->get<std::string>();
    }
    if (auto status = document.find("status"); status != document.end()) {
        if (!status->is_object()) return std::nullopt;
        reply.status = *status;
    }
    if (auto outcome = document.find("outcome"); outcome != document.end()) {
        if (!outcome->is_string()) return std::nullopt;
        reply.outcome = outcome->get<std::string>();
    }
    return reply;
}

std::string encodeReply(const Reply& reply) {
    json document = {{"version", protocolVersion}, {"result", resultName(reply.result)}};
    // Empty fields are left out, and parseReply then leaves its defaults, so an empty message and
    // an absent one mean the same.
    if (!reply.message.empty()) document["message"] = reply.message;
    if (!reply.status.is_null()) document["status"] = reply.status;
    if (!reply.outcome.empty()) document["outcome"] = reply.outcome;
    // Invalid UTF-8 from a file or a server is replaced, never a reason to fail.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace torvane::psso::ipc
