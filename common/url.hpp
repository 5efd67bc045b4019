#pragma once

// WHATWG URL parsing and serialisation, percent-encoding and form encoding.
//
// This is the one URL module of the program: identity, deduplication and relative links all go through
// `parse` and `Url::href`, so two spellings of one address serialise to the same text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jorv::common::url {

enum class HostType : std::uint8_t {
    None,    // no host at all ("mailto:x", "sc:/p")
    Domain,  // ASCII domain after IDNA processing
    Ipv4,
    Ipv6,
    Opaque,  // host of a non-special URL, kept percent-encoded
    Empty,   // "" (file:///p, sc:///p)
};

class Url;

// Why an address did not parse. The texts (`message`) are the user-visible ones; code decides on the value.
enum class ParseError : std::uint8_t {
    RelativeWithoutBase,     // "relative URL without a base"
    RelativeWithOpaqueBase,  // "relative URL with a cannot-be-a-base base"
    EmptyHost,               // "empty host"
    InvalidPort,             // "invalid port number"
    InvalidIpv4,             // "invalid IPv4 address"
    InvalidIpv6,             // "invalid IPv6 address"
    InvalidDomainCharacter,  // "invalid domain character"
    InvalidIdna,             // "invalid international domain name"
    TooLong,                 // "URLs more than 4 GB are not supported"
};
std::string_view message(ParseError error) noexcept;
// The same as an owned string, for building longer messages.
inline std::string to_string(ParseError error) {
    return std::string(message(error));
}

// Parses `input`, resolving it against `base` when one is given.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

// A parsed URL. Immutable: it holds its serialisation and the positions of the components in it, so the
// getters return views into `href()` and cost nothing.
class Url {
  public:
    const std::string& href() const noexcept { return href_; }
    // The serialisation with the fragment excluded (what goes on the wire).
    std::string_view href_without_fragment() const noexcept;

    std::string_view scheme() const noexcept { return std::string_view(href_).substr(0, scheme_end_); }
    std::string_view protocol() const noexcept { return std::string_view(href_).substr(0, scheme_end_ + 1); }
    bool is_special() const noexcept;

    std::string_view username() const noexcept { return slice(username_begin_, username_end_); }
    std::string_view password() const noexcept { return slice(password_begin_, password_end_); }
    bool has_credentials() const noexcept {
        return username_end_ > username_begin_ || password_end_ > password_begin_;
    }

    HostType host_type() const noexcept { return host_type_; }
    bool has_host() const noexcept { return host_type_ != HostType::None; }
    // Host and port ("example.com:8080"); empty without a host.
    std::string_view host() const noexcept { return slice(host_begin_, port_end_); }
    // The serialised host: a domain, dotted IPv4, bracketed IPv6, or an opaque host; empty without a host.
    std::string_view hostname() const noexcept { return slice(host_begin_, host_end_); }
    // The port written in the URL; a scheme's default port is never kept.
    std::optional<std::uint16_t> port() const noexcept;
    // The port, else the scheme's default port (80, 443, 21 ...), else none.
    std::optional<std::uint16_t> port_or_default() const noexcept;

    bool has_opaque_path() const noexcept { return opaque_path_; }
    std::string_view pathname() const noexcept { return slice(path_begin_, path_end()); }
    // The query without "?"; none when the URL has no query (an empty query is "").
    std::optional<std::string_view> query() const noexcept;
    // "?" and the query, or "" when the query is absent or empty.
    std::string_view search() const noexcept;
    // The fragment without "#"; none when the URL has no fragment.
    std::optional<std::string_view> fragment() const noexcept;
    // "#" and the fragment, or "" when the fragment is absent or empty.
    std::string_view hash() const noexcept;

    // The serialised origin: "scheme://host[:port]" for http(s), ws(s) and ftp, "null" when opaque.
    std::string origin() const;

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

  private:
    friend struct Assembler;
    Url() = default;

    std::string_view slice(std::uint32_t b, std::uint32_t e) const noexcept {
        return std::string_view(href_).substr(b, e - b);
    }
    std::uint32_t path_end() const noexcept;

    static constexpr std::uint32_t npos = UINT32_MAX;

    std::string href_;
    std::uint32_t scheme_end_ = 0;  // position of ':'
    std::uint32_t username_begin_ = 0, username_end_ = 0;
    std::uint32_t password_begin_ = 0, password_end_ = 0;
    std::uint32_t host_begin_ = 0, host_end_ = 0, port_end_ = 0;
    std::uint32_t path_begin_ = 0;
    std::uint32_t query_begin_ = npos;     // position of '?'
    std::uint32_t fragment_begin_ = npos;  // position of '#'
    std::int32_t port_ = -1;
    HostType host_type_ = HostType::None;
    std::uint8_t scheme_kind_ = 0;
    bool opaque_path_ = false;
};

// The percent-encode sets of the URL Standard, each a superset of C0 control.
enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    Form,  // application/x-www-form-urlencoded
};

// True when the byte is percent-encoded by `set` (every byte from 0x80 up is).
bool in_encode_set(unsigned char byte, EncodeSet set) noexcept;

// Percent-encodes UTF-8 `text` byte by byte with `set`, appending to `out`; with `space_as_plus` a space
// becomes "+" (the form serialiser's rule).
void percent_encode_to(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);

// Decodes "%XX" escapes into bytes; a "%" not followed by two hex digits stays as it is. With
// `plus_as_space` a "+" is a space (the form encoding's rule; "%2B" stays a "+").
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Same, then turns the bytes into UTF-8 text with malformed sequences replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The address with its user name and password removed (the serialisation otherwise unchanged).
std::string without_credentials(const Url& url);
// The same for an address in text; none when it does not parse.
std::optional<std::string> without_credentials(std::string_view address);
// For logs and messages: an address without user info. Text that does not parse loses whatever sits
// between "://" and the last "@", since it may be user info.
std::string redact_address(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "&" between pairs, "=" between name and value, "+" for space.
FormPairs form_parse(std::string_view text);
std::string form_serialize(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace jorv::common::url

template <>
struct std::hash<jorv::common::url::Url> {
    std::size_t operator()(const jorv::common::url::Url& u) const noexcept {
        return std::hash<std::string>{}(u.href());
    }
};
