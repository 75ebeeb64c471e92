/*
 * Converts property lists between bytes and PropertyListValue trees through libplist. parse()
 * checks size, structure and nesting on the raw bytes first, lets libplist build its node tree,
 * then copies that tree with convert() and frees it; serialize() goes the other way with build().
 * The first six bytes decide which check runs: bplist selects the walk over the binary object
 * table, anything else the scan for markup. Input that fails a check or libplist's parser gives no
 * value.
 */
#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace torvane {
namespace {

// Frees the root and with it the whole tree, so only a root belongs in a PlistPtr; nodes taken
// from inside it are borrowed.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// libplist trusts its input more than we may: a key holding U+0000 trips an
// assertion when it is read back, and deeply nested XML overflows its parser's
// stack. These checks run before the bytes reach it; they refuse what no agent
// writes and let everything else through to libplist's own validation.
constexpr int maximumDepth = 64;
// Shared references can make a small binary file describe a huge tree.
constexpr std::size_t maximumObjectVisits = 100000;

// Follows the references from the top object as a parser would. run() must fill the sizes and the
// table position from the trailer before object() can use them, and one instance serves one run,
// since visits_ is not reset.
class BinaryPlistCheck {
public:
    explicit BinaryPlistCheck(std::string_view bytes) : bytes_(bytes) {}

    bool run() {
        // An 8-byte header and a 32-byte trailer are the least a file can have; this also keeps
        // the trailer subtractions from wrapping below zero.
        if (bytes_.size() < 8 + 32) return false;
        const std::size_t trailer = bytes_.size() - 32;
        offsetSize_ = byte(trailer + 6);
        refSize_ = byte(trailer + 7);
        auto objects = number(trailer + 8, 8);
        auto top = number(trailer + 16, 8);
        auto table = number(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
        if (!objects || !top || !table || *objects == 0 || *top >= *objects) return false;
        // Dividing avoids an overflow in count times size. With the table at 100, the trailer at
        // 110 and 2-byte offsets, at most 5 objects fit.
        if (*table > trailer || *objects > (trailer - *table) / offsetSize_) return false;
        objectCount_ = *objects;
        offsetTable_ = *table;
        return object(*top, 0);
    }

private:
    unsigned byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }

    std::optional<std::uint64_t> number(std::size_t at, std::size_t size) const {
        if (at > bytes_.size() || size > bytes_.size() - at) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value = (value << 8) | byte(at + i);
        return value;
    }

    // The count of a data, string or container object and where its payload starts.
    std::optional<std::pair<std::uint64_t, std::size_t>> count(std::size_t at) const {
        // The low four bits hold the count, and 15 means that an integer object follows with it.
        // Byte 0x53 gives 3 with the payload at the next byte; 0x5f 0x10 0x14 gives a size of 1
        // byte, a count of 20 and the payload at at + 3.
        unsigned info = byte(at) & 0x0f;
        if (info != 0x0f) return std::pair<std::uint64_t, std::size_t>{info, at + 1};
        if (at + 1 >= bytes_.size() || (byte(at + 1) & 0xf0) != 0x10) return std::nullopt;
        std::size_t size = std::size_t{1} << (byte(at + 1) & 0x0f);
        auto value = number(at + 2, size);
        if (!value) return std::nullopt;
        return std::pair<std::uint64_t, std::size_t>{*value, at + 2 + size};
    }

    bool fits(std::size_t start, std::uint64_t length) const {
        // Payloads have to end before the trailer; run() has made sure that the file is longer
        // than 32 bytes.
        return start <= bytes_.size() - 32 && length <= bytes_.size() - 32 - start;
    }

    bool object(std::uint64_t index, int depth) {
        // Visits are counted per reference, not per object: a top array that names one 10-element
        // array 10 times costs 1 + 10 + 100 visits. An array that contains itself ends at the
        // depth limit.
        if (index >= objectCount_ || depth > maximumDepth || ++visits_ > maximumObjectVisits) return false;
        auto offset = number(offsetTable_ + index * offsetSize_, offsetSize_);
        if (!offset || *offset >= bytes_.size() - 32) return false;
        std::size_t at = *offset;
        unsigned type = byte(at) >> 4;
        switch (type) {
            case 0x5:    // ASCII string
            case 0x6: {  // UTF-16 string
                auto c = count(at);
                if (!c) return false;
                std::uint64_t unit = type == 0x6 ? 2 : 1;
                // The cap of 2^40 comes first, so that doubling the count for UTF-16 cannot
                // overflow.
                if (c->first > (std::uint64_t{1} << 40) || !fits(c->second, c->first * unit)) return false;
                for (std::uint64_t i = 0; i < c->first; ++i) {
                    std::size_t p = c->second + i * unit;
                    // In UTF-16 both bytes of a unit must be zero: 00 41 is the letter A and
                    // passes.
                    if (byte(p) == 0 && (unit == 1 || byte(p + 1) == 0)) return false;
                }
                return true;
            }
            case 0xa:    // array
            case 0xc:    // set
            case 0xd: {  // dictionary: keys, then values
                auto c = count(at);
                if (!c) return false;
                std::uint64_t refs = type == 0xd ? c->first * 2 : c->first;
                // A huge count could make refs wrap, but such a count already fails the first
                // comparison, before the product is used.
                if (c->first > objectCount_ * 2 || !fits(c->second, refs * refSize_)) return false;
                for (std::uint64_t i = 0; i < refs; ++i) {
                    auto ref = number(c->second + i * refSize_, refSize_);
                    if (!ref || !object(*ref, depth + 1)) return false;
                }
                return true;
            }
            // For other types only the offset has been checked; their content is left to libplist.
            default: return true;
        }
    }

    std::string_view bytes_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t offsetTable_ = 0;
    std::size_t visits_ = 0;
};

// XML: no NUL (raw or as a character reference) and no nesting deeper than the limit.
bool xmlPlistIsSafe(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    int depth = 0;
    std::size_t i = 0;
    // Moves i past the next end mark, or to the end of the text when there is none, which also
    // ends the loop.
    auto skipTo = [&](std::string_view end) {
        auto found = text.find(end, i);
        i = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((i = text.find_first_of("<&", i)) != std::string_view::npos) {
        std::string_view rest = text.substr(i);
        if (rest.starts_with("&#")) {
            std::size_t j = 2;
            bool hex = j < rest.size() && (rest[j] == 'x' || rest[j] == 'X');
            if (hex) ++j;
            bool zero = true, digits = false;
            for (; j < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[j])); ++j) {
                digits = true;
                if (rest[j] != '0') zero = false;
            }
            // Any spelling of zero is refused, such as x00 or 000, while in 10 the digit 1 clears
            // the flag.
            if (digits && zero) return false;
            i += j;
        } else if (rest.starts_with("<!--")) {
            // Text inside a comment or a CDATA section opens no container, so it must not count
            // towards the depth.
            skipTo("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipTo("]]>");
        } else if (rest.starts_with("<array") || rest.starts_with("<dict")) {
            auto close = rest.find('>');
            if (close == std::string_view::npos) return false;
            // A self-closing tag, with a slash before its bracket, is an empty container and adds
            // no level.
            if (rest[close - 1] != '/' && ++depth > maximumDepth) return false;
            i += close + 1;
        } else if (rest.starts_with("</array") || rest.starts_with("</dict")) {
            --depth;
            i += 2;
        } else {
            ++i;
        }
    }
    return true;
}

bool isSafeForLibplist(std::string_view bytes) {
    if (bytes.starts_with("bplist")) return BinaryPlistCheck(bytes).run();
    return xmlPlistIsSafe(bytes);
}

// Copies strings and data out of the nodes, so the result does not depend on the node tree, which
// parse() frees on return.
PropertyListValue convert(plist_t node, int depth) {
    // Checked before parsing as well; kept here so that no input can recurse without bound.
    if (depth > maximumDepth) return PropertyListValue(PropertyListValue::Data{});
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PropertyListValue(value != 0);
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return PropertyListValue(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PropertyListValue(value);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return PropertyListValue(std::string(text ? text : "", text ? length : 0));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            return PropertyListValue(PropertyListValue::Data{std::string(bytes ? bytes : "", bytes ? length : 0)});
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PropertyListValue(PropertyListValue::Date{sec + usec / 1e6});
        }
        case PLIST_ARRAY: {
            PropertyListValue::Array items;
            uint32_t size = plist_array_get_size(node);
            items.reserve(size);
            for (uint32_t i = 0; i < size; ++i) items.push_back(convert(plist_array_get_item(node, i), depth + 1));
            return PropertyListValue(std::move(items));
        }
        case PLIST_DICT: {
            PropertyListValue::Dictionary entries;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            while (iter) {
                char* rawKey = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &rawKey, &value);
                // The key is allocated for the caller; the value still belongs to the dictionary.
                CString key(rawKey);
                // The iterator itself does not turn null; past the last entry libplist leaves key
                // and value null, and that ends the loop.
                if (!key || !value) break;
                entries.emplace_back(key.get(), convert(value, depth + 1));
            }
            std::free(iter);
            return PropertyListValue(std::move(entries));
        }
        case PLIST_UID:
        case PLIST_NONE: break;
    }
    // UID and untyped nodes become empty data, and the rest of the tree is still converted.
    return PropertyListValue(PropertyListValue::Data{});
}

// Returns a new node that the caller owns. plist_array_append_item and plist_dict_set_item take
// over the child they are given, so only the root has to be freed.
plist_t build(const PropertyListValue& value) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(v.c_str());
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return plist_new_uint(static_cast<uint64_t>(v));
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return plist_new_uint(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, PropertyListValue::Data>) {
                return plist_new_data(v.bytes.data(), v.bytes.size());
            } else if constexpr (std::is_same_v<T, PropertyListValue::Date>) {
                auto sec = static_cast<int32_t>(v.secondsSinceReference);
                return plist_new_date(sec, 0);
            } else if constexpr (std::is_same_v<T, PropertyListValue::Array>) {
                plist_t array = plist_new_array();
                for (const auto& item : v) plist_array_append_item(array, build(item));
                return array;
            } else {
                plist_t dict = plist_new_dict();
                for (const auto& [key, item] : v) plist_dict_set_item(dict, key.c_str(), build(item));
                return dict;
            }
        },
        value.storage());
}

}  // namespace

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
    const auto* entries = dictionary();
    if (!entries) return nullptr;
    // Entries are searched in order, so with duplicate keys the first one counts. The pointer
    // leads into this value and is valid only while it lives unchanged.
    for (const auto& [k, v] : *entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

namespace PropertyList {

std::optional<PropertyListValue> parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > maximumBytes || !isSafeForLibplist(bytes)) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (!root) return std::nullopt;
    return convert(root.get(), 0);
}

std::string serialize(const PropertyListValue& value, Format format) {
    PlistPtr root(build(value));
    char* out = nullptr;
    uint32_t length = 0;
    if (format == Format::Xml) {
        plist_to_xml(root.get(), &out, &length);
    } else {
        plist_to_bin(root.get(), &out, &length);
    }
    // If libplist produces nothing, out stays null and the result is an empty string; otherwise
    // the buffer is a separate allocation, freed once it has been copied.
    std::string bytes(out ? out : "", out ? length : 0);
    std::free(out);
    return bytes;
}

}  // namespace PropertyList
}  // namespace torvane
