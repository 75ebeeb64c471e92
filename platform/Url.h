#pragma once
// An absolute or relative URL reference (RFC 3986), parsed once and kept with
// its original text. The parts are as written; only the scheme is compared
// case-insensitively by callers through schemeLower().
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane {

class Url {
public:
    // No value when the text is not a valid URL reference.
    static std::optional<Url> parse(std::string_view text);

    // A URI as the web engine hands it over. The engine keeps characters a
    // strict RFC 3986 parser refuses ("?ids[]=1", "a|b", "{...}", "^", a "%"
    // that starts no escape); like WHATWG URL parsing, these are
    // percent-encoded after the authority before parsing.
    static std::optional<Url> parseFromEngine(std::string_view text);

    // The same URL with its host written the way the web engine writes it
    // (canonicalHost); no value when the host cannot be used.
    std::optional<Url> withCanonicalHost() const;

    const std::string& absoluteString() const { return text_; }
    const std::string& scheme() const { return scheme_; }
    std::string schemeLower() const;
    // Present (possibly empty) when the URL has an authority.
    const std::optional<std::string>& host() const { return host_; }
    std::optional<std::string> hostLower() const;
    std::optional<int> port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // Query items in order; names and values percent-decoded ('+' is kept).
    std::vector<std::pair<std::string, std::optional<std::string>>> queryItems() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

std::string asciiLower(std::string_view text);

// A host as WHATWG URL parsing writes it for http(s): percent-escapes decoded,
// ASCII lower-cased, IPv4 in any of its forms ("127.1", "2130706433",
// "0x7f.0.0.1") as four decimal numbers, IPv6 ("[...]") compressed in lower
// case. No value for a host the engine would refuse, and for hosts outside
// ASCII (their punycode form is accepted).
std::optional<std::string> canonicalHost(std::string_view host);
// Percent-decodes; no value when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);
// Percent-encodes every byte outside the given allowed ASCII set.
std::string percentEncode(std::string_view text, std::string_view allowed);

}  // namespace torvane
