#pragma once
// Property lists (XML or binary) read through libplist into a plain value tree,
// so that callers never see libplist types.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace torvane {

class PropertyListValue {
public:
    struct Data {
        std::string bytes;
    };
    struct Date {
        double secondsSinceReference = 0;  // seconds since 2001-01-01 00:00 UTC
    };
    using Array = std::vector<PropertyListValue>;
    // Entries in file order; keys are unique in a well-formed list.
    using Dictionary = std::vector<std::pair<std::string, PropertyListValue>>;
    using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Data, Date, Array, Dictionary>;

    PropertyListValue() : storage_(std::string()) {}
    explicit PropertyListValue(Storage storage) : storage_(std::move(storage)) {}

    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }
    const Array* array() const { return std::get_if<Array>(&storage_); }
    const Storage& storage() const { return storage_; }

    // The value for a key when this is a dictionary holding it.
    const PropertyListValue* find(std::string_view key) const;

private:
    Storage storage_;
};

namespace PropertyList {

// Far above what an agent writes; larger input is refused unread.
inline constexpr std::size_t maximumBytes = 1024 * 1024;

// Parses XML or binary property-list bytes; no value when they do not parse,
// are larger than maximumBytes, nest deeper than 64 levels or hold a string
// with U+0000 (which the parser library cannot read back).
std::optional<PropertyListValue> parse(std::string_view bytes);

enum class Format { Xml, Binary };
// Serialises a value (tests write real agent files with it).
std::string serialize(const PropertyListValue& value, Format format);

}  // namespace PropertyList
}  // namespace torvane
