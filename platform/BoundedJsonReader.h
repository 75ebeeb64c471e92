#pragma once
// Reads a JSON document that someone else sent (a server's answer) without
// building it: each value goes to a handler as the parser meets it, and the
// handler keeps only what its document needs. A document longer than the
// byte limit is refused before parsing, and one nested deeper than the depth
// limit as soon as the parser gets there, so neither size nor shape of the
// input decides how much memory or stack the reader takes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvane {

class BoundedJsonReader {
public:
    struct Limits {
        std::size_t maximumBytes = 0;
        std::size_t maximumDepth = 0;  // containers inside one another
    };

    struct Scalar {
        enum class Kind { null, boolean, integer, unsignedInteger, floatingPoint, string };
        Kind kind = Kind::null;
        bool boolean = false;
        std::int64_t integer = 0;           // integer
        std::uint64_t unsignedInteger = 0;  // unsignedInteger: above the signed range
        double floatingPoint = 0;           // floatingPoint: written with a fraction or exponent
        std::string_view text;              // string; valid during the call only
    };

    // The events of one document. `depth` is the number of containers around
    // the value: the top-level value is at depth 0, its members or elements at
    // 1. A member's key arrives with the depth of its value, just before it.
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual void key(std::size_t depth, std::string_view name) = 0;
        virtual void scalar(std::size_t depth, const Scalar& value) = 0;
        virtual void open(std::size_t depth, bool isObject) = 0;
        virtual void close(std::size_t depth) = 0;
    };

    struct Failure {
        enum class Kind { tooLarge, tooDeep, malformed };
        Kind kind = Kind::malformed;
        std::size_t position = 0;  // malformed: the byte at which the parse stopped
    };

    // Nothing when the whole document was valid JSON within the limits.
    static std::optional<Failure> read(std::string_view document, const Limits& limits, Handler& handler);
};

}  // namespace torvane
