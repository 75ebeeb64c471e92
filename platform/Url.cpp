/*
 * Splits URL references into parts with uriparser and rewrites engine text and host names into one
 * canonical form. Url::parse fills in the parts; parseFromEngine and withCanonicalHost edit the
 * text first and then go through parse again, so the parts agree with the stored text.
 * canonicalHost decodes and checks a host before it chooses between an IPv4 address and a name,
 * while a bracketed host goes straight to the IPv6 path. Nothing here keeps state between calls.
 */
#include "platform/Url.h"

#include <arpa/inet.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

namespace torvane {
namespace {

std::string range(const UriTextRangeA& r) {
    if (r.first == nullptr || r.afterLast == nullptr) return {};
    return std::string(r.first, static_cast<size_t>(r.afterLast - r.first));
}

// range() returns the same empty string for a missing part and an empty one; the pointer tells
// them apart.
bool present(const UriTextRangeA& r) { return r.first != nullptr; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through.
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
        // Both digits must exist: in "a%4" the escape starts at 1 and 1 + 2 reaches the size 3, so
        // it is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// A '%' is escaped too unless allowed lists it, so encoding twice changes the text: "%20" becomes
// "%2520". Bytes from 0x80 up are escaped even if allowed contains them.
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
    // The ranges that uriparser fills in point into this copy, so it must live until the last
    // range() call below.
    std::string owned(text);
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&uri, owned.data(), owned.data() + owned.size(), &errorPos) != URI_SUCCESS) {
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
        // from_chars reports an empty text as an error, so this test lets a present but empty port
        // count as no port. 65535 is accepted; 65536 or a number too large for int fails the whole
        // parse.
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
    // The segment list belongs to uri, so this comes after the path is built; the early return for
    // a bad port needs its own call.
    uriFreeUriMembersA(&uri);
    return url;
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Where the authority ends: after "scheme://", at the first "/", "?" or "#";
// 0 when the text does not start with a scheme.
std::size_t afterAuthority(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    for (char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
    }
    // Without "//" there is no authority to skip: "mailto:a" returns 7, just after the colon.
    if (text.substr(colon + 1, 2) != "//") return colon + 1;
    auto end = text.find_first_of("/?#", colon + 3);
    return end == std::string_view::npos ? text.size() : end;
}

// WHATWG's IPv4 number: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4Number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // Reached for a bare "0x", which counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && isHex(c)) {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        // Rejects 8 and 9 in octal: "010" is 8, but "08" is no number.
        if (digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so value is below 2^32 before the next multiplication by at
        // most 16 and cannot overflow 64 bits.
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back(). The parts are views
// into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Decides by the last label alone, ignoring one trailing dot. "a.1" therefore counts as an address
// and is then refused by canonicalIPv4, while "1.a" remains a name.
bool endsInANumber(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), isHex);
}

std::optional<std::string> canonicalIPv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4Number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> canonicalIPv6(std::string_view inner) {
    unsigned char bytes[16];
    std::string text(inner);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
    unsigned pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // The first longest run of two or more zero pieces becomes "::".
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // The strict comparison keeps the earlier of two runs of equal length.
        if (j - i > bestLength && j - i >= 2) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::"; at the start both are needed. For seven zero pieces and a 1, i moves to 6, the
            // loop steps to 7 and the result is "[::1]".
            out += i == 0 ? "::" : ":";
            i += bestLength - 1;
            continue;
        }
        std::string piece;
        unsigned value = pieces[i];
        // Runs at least once, so a zero piece outside the run is written as "0".
        do {
            piece.insert(piece.begin(), hex[value & 15]);
            value >>= 4;
        } while (value);
        out += piece;
        if (i < 7) out += ':';
    }
    return out + "]";
}

}  // namespace

std::optional<std::string> canonicalHost(std::string_view host) {
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        return canonicalIPv6(host.substr(1, host.size() - 2));
    }
    // Escapes that start nothing stay as they are, as in the engine.
    std::string decoded;
    // Decodes in a single pass: "ex%41mple.com" becomes "exAmple.com", while "%2541" becomes
    // "%41", whose remaining '%' is refused below.
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2])) {
            decoded += static_cast<char>(std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += host[i];
        }
    }
    // Checks the decoded bytes, so that "a%2Fb" is refused just as "a/b" is.
    for (unsigned char c : decoded) {
        // Outside ASCII would need IDNA; forbidden code points end the parse.
        if (c >= 0x80 || c <= 0x20 || c == 0x7f) return std::nullopt;
        if (std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
    }
    std::string lower = asciiLower(decoded);
    if (endsInANumber(lower)) return canonicalIPv4(lower);
    return lower;
}

std::optional<Url> Url::parseFromEngine(std::string_view text) {
    static constexpr std::string_view keep =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?";
    static constexpr char digits[] = "0123456789ABCDEF";
    // The scheme and authority are copied unchanged; escaping a host here would alter it. When
    // there is no scheme the whole text is processed.
    std::size_t start = afterAuthority(text);
    std::string out(text.substr(0, start));
    bool inFragment = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        bool escape = c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
        // Only the first '#' starts the fragment, so "a#b#c" becomes "a#b%23c". Complete escapes
        // are kept and not escaped twice, but "%zz" becomes "%25zz" and "?ids[]=1" becomes
        // "?ids%5B%5D=1".
        if (escape || keep.find(c) != std::string_view::npos || (c == '#' && !inFragment)) {
            if (c == '#') inFragment = true;
            out += c;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return parse(out);
}

std::optional<Url> Url::withCanonicalHost() const {
    if (!host_ || scheme_.empty()) return std::nullopt;
    std::string_view text(text_);
    if (text.substr(scheme_.size(), 3) != "://") return std::nullopt;
    const std::size_t authorityStart = scheme_.size() + 3;
    std::size_t end = text.find_first_of("/?#", authorityStart);
    if (end == std::string_view::npos) end = text.size();
    std::size_t hostStart = authorityStart;
    auto at = text.substr(authorityStart, end - authorityStart).rfind('@');
    if (at != std::string_view::npos) hostStart += at + 1;
    std::string_view hostAndPort = text.substr(hostStart, end - hostStart);
    std::size_t hostLength;
    // An IPv6 host contains colons itself, so its end is the bracket and not the first colon.
    if (hostAndPort.starts_with('[')) {
        hostLength = hostAndPort.find(']');
        if (hostLength == std::string_view::npos) return std::nullopt;
        ++hostLength;
    } else {
        // Without a port find returns npos, which min turns into the full length.
        hostLength = std::min(hostAndPort.find(':'), hostAndPort.size());
    }
    auto canonical = canonicalHost(hostAndPort.substr(0, hostLength));
    if (!canonical) return std::nullopt;
    return parse(std::string(text.substr(0, hostStart)) + *canonical +
                 std::string(text.substr(hostStart + hostLength)));
}

std::string Url::schemeLower() const { return asciiLower(scheme_); }

std::optional<std::string> Url::hostLower() const {
    if (!host_) return std::nullopt;
    return asciiLower(*host_);
}

// Splits before decoding, so an escaped separator stays in its value: "a=b%26c" gives "a" with
// "b&c". Only the first '=' divides an item; "a" has no value, while "a=" has an empty one. A name
// or value with a malformed escape is kept undecoded.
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
                           value ? std::optional(percentDecode(*value).value_or(*value)) : std::nullopt);
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return items;
}

}  // namespace torvane
