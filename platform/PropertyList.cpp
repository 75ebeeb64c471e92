#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <limits>
#include <memory>

namespace torvane {
namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

PropertyListValue convert(plist_t node) {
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
        for (uint32_t i = 0; i < size; ++i) items.push_back(convert(plist_array_get_item(node, i)));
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
            CString key(rawKey);
            if (!key || !value) break;
            entries.emplace_back(key.get(), convert(value));
        }
        std::free(iter);
        return PropertyListValue(std::move(entries));
    }
    case PLIST_UID:
    case PLIST_NONE:
        break;
    }
    return PropertyListValue(PropertyListValue::Data{});
}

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
    for (const auto& [k, v] : *entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

namespace PropertyList {

std::optional<PropertyListValue> parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (!root) return std::nullopt;
    return convert(root.get());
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
    std::string bytes(out ? out : "", out ? length : 0);
    std::free(out);
    return bytes;
}

}  // namespace PropertyList
}  // namespace torvane
