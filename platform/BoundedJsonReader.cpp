/*
 * Parses JSON as a stream of events and refuses documents over a byte or depth limit, without
 * building a tree. read() checks the size, then Events turns the library's callbacks into handler
 * calls tagged with the current depth. A callback returning false stops the parser, and read()
 * sorts out afterwards which limit or error it was. The handler may have received events before a
 * failure.
 */
#include "platform/BoundedJsonReader.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace torvane {
namespace {

using Json = nlohmann::json;
using Scalar = BoundedJsonReader::Scalar;

// nlohmann's event interface in front of the handler, counting the depth.
class Events final : public nlohmann::json_sax<Json> {
public:
    Events(BoundedJsonReader::Handler& handler, std::size_t maximumDepth)
        : handler_(handler), maximumDepth_(maximumDepth) {}

    // Tells a stop at the depth limit from a syntax error, since sax_parse returns false for both.
    bool tooDeep = false;
    std::size_t errorPosition = 0;

    bool null() override { return scalar(Scalar{}); }
    bool boolean(bool value) override {
        Scalar s;
        s.kind = Scalar::Kind::boolean;
        s.boolean = value;
        return scalar(s);
    }
    bool number_integer(number_integer_t value) override {
        Scalar s;
        s.kind = Scalar::Kind::integer;
        s.integer = value;
        return scalar(s);
    }
    bool number_unsigned(number_unsigned_t value) override {
        Scalar s;
        // The library reports non-negative integers as unsigned. Up to 9223372036854775807 they
        // become integer, the same kind as negative ones; 9223372036854775808 becomes
        // unsignedInteger.
        if (value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            s.kind = Scalar::Kind::integer;
            s.integer = static_cast<std::int64_t>(value);
        } else {
            s.kind = Scalar::Kind::unsignedInteger;
            s.unsignedInteger = value;
        }
        return scalar(s);
    }
    bool number_float(number_float_t value, const string_t&) override {
        Scalar s;
        s.kind = Scalar::Kind::floatingPoint;
        s.floatingPoint = value;
        return scalar(s);
    }
    bool string(string_t& value) override {
        Scalar s;
        s.kind = Scalar::Kind::string;
        s.text = value;
        return scalar(s);
    }
    bool binary(binary_t&) override { return scalar(Scalar{}); }  // never produced by the text parser

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // For {"a":1} the handler sees open at depth 0, key and scalar at 1, close at 0.
        handler_.key(depth_, name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        errorPosition = position;
        return false;
    }

private:
    bool scalar(const Scalar& value) {
        handler_.scalar(depth_, value);
        return true;
    }
    bool open(bool isObject) {
        // With a maximum of 2, "[[" opens at 0 and 1 and a third bracket is refused before the
        // handler hears of it.
        if (depth_ >= maximumDepth_) {
            tooDeep = true;
            return false;
        }
        handler_.open(depth_, isObject);
        ++depth_;
        return true;
    }
    bool close() {
        // Lowered first, so that close carries the same depth as its open.
        --depth_;
        handler_.close(depth_);
        return true;
    }

    BoundedJsonReader::Handler& handler_;
    std::size_t maximumDepth_;
    std::size_t depth_ = 0;
};

}  // namespace

std::optional<BoundedJsonReader::Failure> BoundedJsonReader::read(std::string_view document, const Limits& limits,
                                                                  Handler& handler) {
    // A document of exactly maximumBytes passes.
    if (document.size() > limits.maximumBytes) return Failure{Failure::Kind::tooLarge, 0};
    Events events(handler, limits.maximumDepth);
    bool complete = Json::sax_parse(document, &events);
    if (events.tooDeep) return Failure{Failure::Kind::tooDeep, 0};
    if (!complete) return Failure{Failure::Kind::malformed, events.errorPosition};
    return std::nullopt;
}

}  // namespace torvane
