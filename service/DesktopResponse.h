#pragma once
// The device summary the server returns for the badge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace torvane {

struct DesktopResponse {
    std::int64_t failingPoliciesCount = 0;                     // "failing_policies_count"
    std::optional<std::int64_t> failingUnhiddenPoliciesCount;  // "failing_unhidden_policies_count"

    // The count the badge shows: the unhidden count when the server gives one.
    std::int64_t displayedCount() const { return failingUnhiddenPoliciesCount.value_or(failingPoliciesCount); }

    struct DecodeError {
        std::string description;
    };
    // A JSON object with an integer "failing_policies_count"; the unhidden count,
    // when present and not null, must be an integer too. Other members are ignored.
    static std::variant<DesktopResponse, DecodeError> decode(std::string_view body);
};

}  // namespace torvane
