#include "service/DesktopResponse.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include <nlohmann/json.hpp>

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

// Reads only what the summary needs: the two counts at the top level of an
// object. No tree is built; nesting deeper than maximumDepth ends the parse.
class SummaryReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    Member failing;
    Member unhidden;
    bool topLevelIsObject = false;
    bool tooDeep = false;
    std::size_t errorPosition = 0;

    bool null() override { return scalar(Member::State::null, 0); }
    bool boolean(bool) override { return scalar(Member::State::other, 0); }
    bool number_integer(number_integer_t value) override { return scalar(Member::State::integer, value); }
    bool number_unsigned(number_unsigned_t value) override {
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return scalar(Member::State::other, 0);
        }
        return scalar(Member::State::integer, static_cast<std::int64_t>(value));
    }
    // Integers as a strict JSON decoder takes them: whole numbers in the signed
    // 64-bit range, also when written with a fraction of zero ("3.0").
    bool number_float(number_float_t value, const string_t&) override {
        if (std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
            value < 9223372036854775808.0) {
            return scalar(Member::State::integer, static_cast<std::int64_t>(value));
        }
        return scalar(Member::State::other, 0);
    }
    bool string(string_t&) override { return scalar(Member::State::other, 0); }
    bool binary(binary_t&) override { return scalar(Member::State::other, 0); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (depth_ == 1) {
            current_ = name == "failing_policies_count"            ? &failing
                       : name == "failing_unhidden_policies_count" ? &unhidden
                                                                   : nullptr;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        errorPosition = position;
        return false;
    }

private:
    bool scalar(Member::State state, std::int64_t value) {
        if (depth_ == 1 && current_) {
            current_->state = state;
            current_->value = value;
            current_ = nullptr;
        }
        return true;
    }
    bool open(bool isObject) {
        if (depth_ == 0) topLevelIsObject = isObject;
        // A container as the value of a wanted member is not an integer.
        if (depth_ == 1 && current_) {
            current_->state = Member::State::other;
            current_ = nullptr;
        }
        if (++depth_ > maximumDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    Member* current_ = nullptr;
};

}  // namespace

std::variant<DesktopResponse, DesktopResponse::DecodeError> DesktopResponse::decode(std::string_view body) {
    if (body.size() > maximumBodyBytes) {
        return DecodeError{"The data is too large for a device summary (" + std::to_string(body.size()) + " bytes)."};
    }
    SummaryReader reader;
    bool complete = nlohmann::json::sax_parse(body, &reader);
    if (reader.tooDeep) return DecodeError{"The data is nested too deeply."};
    if (!complete) {
        return DecodeError{"The data is not valid JSON (at byte " + std::to_string(reader.errorPosition) + ")."};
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
