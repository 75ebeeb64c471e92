#include "service/DesktopResponse.h"

#include <cmath>
#include <cstddef>

#include "platform/BoundedJsonReader.h"

namespace torvane {
namespace {

// The summary is a few dozen bytes; anything far larger is not one.
constexpr std::size_t maximumBodyBytes = 64 * 1024;
// Deep nesting costs stack and time and never occurs in a summary.
constexpr std::size_t maximumDepth = 32;

// One member the decoder looks for, as it was last seen at the top level.
struct Member {
    enum class State { absent, null, integer, other };
    State state = State::absent;
    std::int64_t value = 0;
};

// Takes only what the summary needs from the reader's events: the two counts
// at the top level of an object.
class SummaryReader final : public BoundedJsonReader::Handler {
public:
    Member failing;
    Member unhidden;
    bool topLevelIsObject = false;

    void key(std::size_t depth, std::string_view name) override {
        if (depth == 1) {
            current_ = name == "failing_policies_count"            ? &failing
                       : name == "failing_unhidden_policies_count" ? &unhidden
                                                                   : nullptr;
        }
    }

    void scalar(std::size_t depth, const BoundedJsonReader::Scalar& value) override {
        if (depth != 1 || !current_) return;
        using Kind = BoundedJsonReader::Scalar::Kind;
        current_->state = Member::State::other;
        current_->value = 0;
        if (value.kind == Kind::null) {
            current_->state = Member::State::null;
        } else if (value.kind == Kind::integer) {
            current_->state = Member::State::integer;
            current_->value = value.integer;
        } else if (value.kind == Kind::floatingPoint) {
            // Integers as a strict JSON decoder takes them: whole numbers in the
            // signed 64-bit range, also when written with a fraction of zero ("3.0").
            double number = value.floatingPoint;
            if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
                number < 9223372036854775808.0) {
                current_->state = Member::State::integer;
                current_->value = static_cast<std::int64_t>(number);
            }
        }
        current_ = nullptr;
    }

    void open(std::size_t depth, bool isObject) override {
        if (depth == 0) topLevelIsObject = isObject;
        // A container as the value of a wanted member is not an integer.
        if (depth == 1 && current_) {
            current_->state = Member::State::other;
            current_ = nullptr;
        }
    }
    void close(std::size_t) override {}

private:
    Member* current_ = nullptr;
};

}  // namespace

std::variant<DesktopResponse, DesktopResponse::DecodeError> DesktopResponse::decode(std::string_view body) {
    if (body.size() > maximumBodyBytes) {
        return DecodeError{"The data is too large for a device summary (" + std::to_string(body.size()) + " bytes)."};
    }
    SummaryReader reader;
    if (auto failure = BoundedJsonReader::read(body, {maximumBodyBytes, maximumDepth}, reader)) {
        if (failure->kind == BoundedJsonReader::Failure::Kind::tooDeep) {
            return DecodeError{"The data is nested too deeply."};
        }
        return DecodeError{"The data is not valid JSON (at byte " + std::to_string(failure->position) + ")."};
    }
    if (!reader.topLevelIsObject) return DecodeError{"The data is not a JSON object."};

    DesktopResponse response;
    using State = Member::State;
    if (reader.failing.state == State::absent || reader.failing.state == State::null) {
        return DecodeError{"No value for key \"failing_policies_count\"."};
    }
    if (reader.failing.state != State::integer) {
        return DecodeError{"Value for key \"failing_policies_count\" is not an integer."};
    }
    response.failingPoliciesCount = reader.failing.value;

    if (reader.unhidden.state == State::integer) {
        response.failingUnhiddenPoliciesCount = reader.unhidden.value;
    } else if (reader.unhidden.state == State::other) {
        return DecodeError{"Value for key \"failing_unhidden_policies_count\" is not an integer."};
    }
    return response;
}

}  // namespace torvane
