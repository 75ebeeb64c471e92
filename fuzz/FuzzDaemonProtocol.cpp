// A message on the sign-on daemon's socket, as a local client (any user) or
// the daemon sends it: the 8-byte header, then the JSON text and the secret.
// Requests and replies that parse must survive their own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "psso/ipc/Protocol.h"

namespace {

using namespace torvane::psso::ipc;

void require(bool condition) {
    if (!condition) std::abort();
}

void checkRequest(const std::string& json, std::string_view secret) {
    Message message;
    message.json = json;
    message.secret.mutableBytes().assign(secret);
    auto request = parseRequest(std::move(message));
    if (!request) return;
    require(request->method != Method::verifyUser || (request->userName && !request->password.empty()));
    require(!request->account || isAccountName(*request->account));
    require(!request->userName || request->userName->size() <= maxUserNameBytes);
    auto again = parseRequest(encodeRequest(*request));
    require(again.has_value());
    require(again->method == request->method && again->repair == request->repair &&
            again->interaction == request->interaction && again->account == request->account &&
            again->userName == request->userName && again->password.bytes() == request->password.bytes());
}

void checkReply(const std::string& json) {
    auto reply = parseReply(json);
    if (!reply) return;
    require(reply->status.is_null() || reply->status.is_object());
    auto again = parseReply(encodeReply(*reply));
    require(again.has_value());
    require(again->result == reply->result && again->message == reply->message && again->status == reply->status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < headerBytes) return 0;
    const std::size_t bodyBytes = size - headerBytes;
    std::string_view body(reinterpret_cast<const char*>(data) + headerBytes, bodyBytes);
    for (std::size_t maxJson : {maxRequestBytes, maxReplyBytes}) {
        auto header = decodeHeader(data, maxJson);
        if (!header) continue;
        require(header->jsonBytes > 0 && header->jsonBytes <= maxJson && header->secretBytes <= maxSecretBytes);
        require(encodeHeader(header->jsonBytes, header->secretBytes) ==
                std::string_view(reinterpret_cast<const char*>(data), headerBytes));
    }
    // The body as the header splits it when it fits; otherwise all of it is the JSON text.
    std::string json(body);
    std::string_view secret;
    if (auto header = decodeHeader(data, maxReplyBytes);
        header && std::size_t{header->jsonBytes} + header->secretBytes <= bodyBytes) {
        json = std::string(body.substr(0, header->jsonBytes));
        secret = body.substr(header->jsonBytes, header->secretBytes);
    }
    if (json.size() <= maxRequestBytes) checkRequest(json, secret);
    checkReply(json);
    return 0;
}
