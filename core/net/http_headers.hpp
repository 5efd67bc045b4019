#pragma once
// The small header and address helpers every HTTP request shares. Plain functions: no runtime.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/url.hpp"

namespace jorv::core {
struct RequestContext;
}  // namespace jorv::core

namespace jorv::core::http {

// ---------------------------------------------------------------------------------------------
// Headers

// Request headers in insertion order. Names compare without ASCII case.
class HeaderMap {
  public:
    using Item = std::pair<std::string, std::string>;

    // Replaces the value of an earlier header of the same name (keeping its place), else appends.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    const std::string* get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name) != nullptr; }

    const std::vector<Item>& items() const { return items_; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

  private:
    std::vector<Item> items_;
};

using common::text::ascii_lower;
using common::text::iequals;
using common::text::trim;

// An RFC 9110 token.
bool valid_header_name(std::string_view name);
// No control byte other than tab, no DEL; other bytes (also non-ASCII) pass.
bool valid_header_value(std::string_view value);
// Visible ASCII and tab only: how answer headers are read.
bool visible_ascii(std::string_view value);

// The headers of every download request: User-Agent, Accept, Accept-Encoding: identity (so byte offsets
// are file offsets), Accept-Language, Referer, then the user's extra lines minus the ones the engine or
// the client owns.
HeaderMap base_headers(std::string_view user_agent, const std::optional<std::string>& referer,
                       const std::vector<std::pair<std::string, std::string>>& extra);

// The base headers of a request context: its own user agent when it gives one, else `default_agent`, its
// referer and its extra headers.
HeaderMap base_headers(const RequestContext& request, std::string_view default_agent);

// The context's cookie, and its login as Basic sent before the server asks (a user without a password
// with an empty one): headers for the context's own origin, where headers_for keeps them.
void add_credentials(HeaderMap& headers, const RequestContext& request);

// A cookie text made safe for a header: every character outside printable ASCII becomes "_".
std::optional<std::string> cookie_value(std::string_view text);

// "HTTP 404 Not Found"; "HTTP 599" for a code without a registered phrase.
std::string status_text(std::uint16_t code);

struct ContentRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<std::uint64_t> total;  // absent for "*"
    bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Addresses. Host comparisons and redirect targets go through these two functions only.

// An address as the URL parser (common/url) reads it.
struct Address {
    std::string href;                   // serialised, without the fragment
    std::string scheme;                 // lower case
    std::string host;                   // lower case; empty when the address has none
    std::optional<std::uint16_t> port;  // the port, or the scheme's default
    std::string path;
    std::optional<std::string> query;  // without "?"
    bool has_credentials = false;
};
std::expected<Address, common::url::ParseError> parse_address(std::string_view text);
// `reference` resolved against `base` (a Location header against the address that sent it).
std::expected<Address, common::url::ParseError> resolve_address(std::string_view base,
                                                                std::string_view reference);
using common::url::redact_address;
// Whether a login, a cookie or an Authorization header meant for `owner` may be sent to `target`: only
// to the same scheme, host and port, so that no redirect (not even https to http on one host and port)
// carries them where they were not meant to go. Every such decision goes through here.
bool same_origin(const Address& owner, const Address& target);
// The same address of an already parsed URL.
Address address_of(const common::url::Url& url);
// The login, cookie and Authorization headers (and the proxy's login set by hand) taken out of `headers`.
void drop_credentials(HeaderMap& headers);
// `headers` meant for `owner` as they may go to `target`: all of them to `owner`'s origin; to another only
// the program's own (User-Agent, Accept, Accept-Language, Accept-Encoding, Range, If-Range, Content-Type)
// and the Referer as referer_for cuts it. Logins, cookies and whatever headers came with the add stay
// behind. Redirects, the segmented engine's requests, stream pieces and playlists and the grabber's pages
// all pass here, so that no path keeps a second copy of the rule.
HeaderMap headers_for(HeaderMap headers, const Address& owner, const Address& target);
// The Referer given for `owner` as it may go to `target`, as browsers do by default
// ("strict-origin-when-cross-origin"): whole to `owner`'s origin or the page's own, only the page's
// origin ("https://host/") to another, nothing from an https page to a plain address or when it does not
// read as an http(s) address.
std::optional<std::string> referer_for(std::string_view referer, const Address& owner, const Address& target);

}  // namespace jorv::core::http
