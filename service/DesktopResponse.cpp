#include "service/DesktopResponse.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace torvane {
namespace {

// Integers as a strict JSON decoder takes them: whole numbers in the signed
// 64-bit range, also when written with a fraction of zero ("3.0").
std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
        return std::nullopt;
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

}  // namespace

std::variant<DesktopResponse, DesktopResponse::DecodeError> DesktopResponse::decode(std::string_view body) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return DecodeError{std::string("The data is not valid JSON (") + error.what() + ")."};
    }
    if (!document.is_object()) return DecodeError{"The data is not a JSON object."};

    DesktopResponse response;
    auto failing = document.find("failing_policies_count");
    if (failing == document.end() || failing->is_null()) {
        return DecodeError{"No value for key \"failing_policies_count\"."};
    }
    auto count = integerValue(*failing);
    if (!count) return DecodeError{"Value for key \"failing_policies_count\" is not an integer."};
    response.failingPoliciesCount = *count;

    auto unhidden = document.find("failing_unhidden_policies_count");
    if (unhidden != document.end() && !unhidden->is_null()) {
        auto value = integerValue(*unhidden);
        if (!value) return DecodeError{"Value for key \"failing_unhidden_policies_count\" is not an integer."};
        response.failingUnhiddenPoliciesCount = *value;
    }
    return response;
}

}  // namespace torvane
