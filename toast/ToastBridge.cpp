/*
 * Turns one posted JSON body into a typed Command: "action" picks the alternative, and the
 * payload's fields are read leniently, so a missing or wrongly typed field is left empty while the
 * command itself still goes through.
 */
#include "toast/ToastBridge.h"

#include <nlohmann/json.hpp>

namespace torvane::ToastBridge {
namespace {

using nlohmann::json;

std::optional<std::string> stringMember(const json* object, const char* key) {
    if (!object) return std::nullopt;
    auto it = object->find(key);
    if (it == object->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<Command> parse(std::string_view bodyJSON) {
    // With exceptions off, malformed text gives a discarded value, which the is_object() test
    // below turns away.
    json body = json::parse(bodyJSON, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object() || body.empty()) return std::nullopt;
    auto action = stringMember(&body, "action");
    if (!action) return std::nullopt;

    const json* payload = nullptr;
    // A payload that is not an object counts as absent; stringMember accepts the null pointer.
    if (auto it = body.find("payload"); it != body.end() && it->is_object()) payload = &*it;

    if (*action == "ready") return Ready{};
    if (*action == "primary") return Primary{stringMember(payload, "id")};
    if (*action == "dismiss") return Dismiss{stringMember(payload, "reason")};
    if (*action == "error") return Error{stringMember(payload, "message")};
    if (*action == "resize") {
        Resize resize;
        if (payload) {
            // A height of 250 is read as 250.0, but the string "250" leaves it empty.
            if (auto it = payload->find("height"); it != payload->end() && it->is_number()) {
                resize.height = it->get<double>();
            }
        }
        return resize;
    }
    if (*action == "log") return Log{stringMember(payload, "message")};
    return Unknown{*action};
}

}  // namespace torvane::ToastBridge
