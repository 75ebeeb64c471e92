#include "platform/Url.h"

#include <uriparser/Uri.h>

#include <charconv>

namespace torvane {
namespace {

std::string range(const UriTextRangeA& r) {
    if (r.first == nullptr || r.afterLast == nullptr) return {};
    return std::string(r.first, static_cast<size_t>(r.afterLast - r.first));
}

bool present(const UriTextRangeA& r) { return r.first != nullptr; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string percentEncode(std::string_view text, std::string_view allowed) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<Url> Url::parse(std::string_view text) {
    std::string owned(text);
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&uri, owned.data(), owned.data() + owned.size(), &errorPos) !=
        URI_SUCCESS) {
        return std::nullopt;
    }
    Url url;
    url.text_ = owned;
    url.scheme_ = range(uri.scheme);
    // uriparser marks an authority that is present but empty ("https:///x") with an
    // empty host range whose pointers are set.
    if (present(uri.hostText)) url.host_ = range(uri.hostText);
    if (present(uri.portText)) {
        std::string port = range(uri.portText);
        int value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (!port.empty()) {
            if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
                uriFreeUriMembersA(&uri);
                return std::nullopt;
            }
            url.port_ = value;
        }
    }
    std::string path;
    if (uri.absolutePath || (url.host_ && uri.pathHead)) path = "/";
    for (UriPathSegmentA* seg = uri.pathHead; seg; seg = seg->next) {
        path += range(seg->text);
        if (seg->next) path += "/";
    }
    url.path_ = path;
    if (present(uri.query)) url.query_ = range(uri.query);
    if (present(uri.fragment)) url.fragment_ = range(uri.fragment);
    uriFreeUriMembersA(&uri);
    return url;
}

std::string Url::schemeLower() const { return asciiLower(scheme_); }

std::optional<std::string> Url::hostLower() const {
    if (!host_) return std::nullopt;
    return asciiLower(*host_);
}

std::vector<std::pair<std::string, std::optional<std::string>>> Url::queryItems() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    if (!query_ || query_->empty()) return items;
    std::string_view q(*query_);
    while (true) {
        size_t amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        size_t eq = item.find('=');
        std::string name(item.substr(0, eq));
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = std::string(item.substr(eq + 1));
        items.emplace_back(percentDecode(name).value_or(name),
                           value ? std::optional(percentDecode(*value).value_or(*value))
                                 : std::nullopt);
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return items;
}

}  // namespace torvane
