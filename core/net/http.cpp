// Header helpers, answer metadata and addresses.
#include "core/net/http.hpp"

#include <algorithm>
#include <charconv>

#include "common/http_date.hpp"
#include "common/http_status.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "common/wire.hpp"
#include "core/request_context.hpp"

namespace jorv::core::http {

// ---------------------------------------------------------------------------------------------
// Small text helpers

bool valid_header_name(std::string_view name) {
    return common::wire::header_name(name);
}

bool valid_header_value(std::string_view value) {
    return common::wire::header_value(value);
}

// An empty value passes, and so does a tab; a byte of 128 or more fails.
bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!((c >= 32 && c <= 126) || c == '\t')) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// HeaderMap

void HeaderMap::set(std::string name, std::string value) {
    // Names compare without case, so a header is held once. A replaced entry keeps its position
    // and its first spelling: setting "accept" after "Accept" changes just the value.
    for (auto& [n, v] : items_) {
        if (iequals(n, name)) {
            v = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
    std::erase_if(items_, [&](const Item& i) { return iequals(i.first, name); });
}

// The pointer leads into the map's own storage, so it must not be used after a later set() or
// remove().
const std::string* HeaderMap::get(std::string_view name) const {
    for (const auto& [n, v] : items_)
        if (iequals(n, name)) return &v;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Request headers

HeaderMap base_headers(std::string_view user_agent, const std::optional<std::string>& referer,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    // Defaults go in first and the caller's extra headers after them, so an extra
    // "Accept-Language" replaces the default. Values that would not be valid in a header are left
    // out without an error.
    HeaderMap h;
    if (valid_header_value(user_agent)) h.set("User-Agent", std::string(user_agent));
    h.set("Accept", "*/*");
    // Asks for the file's bytes unencoded: with a compressed answer, lengths and range offsets
    // would count compressed bytes instead of the file's.
    h.set("Accept-Encoding", "identity");
    h.set("Accept-Language", "en-US,en;q=0.9");
    if (referer && !referer->empty() && valid_header_value(*referer)) h.set("Referer", *referer);

    // Names an extra header may not set, in lower case to match `lower` below. They steer the
    // connection, the message framing, the byte range or the cookies, and a caller's value could
    // contradict what the request really does.
    static constexpr std::string_view owned[] = {
        "te",       "host",       "range",          "cookie",          "upgrade",
        "if-range", "connection", "content-length", "accept-encoding", "transfer-encoding"};
    for (const auto& [name, value] : extra) {
        std::string lower = ascii_lower(name);
        if (std::find(std::begin(owned), std::end(owned), lower) != std::end(owned)) continue;
        // "sec-" names are reserved for browsers, and names starting with ":" are HTTP/2
        // pseudo-headers, which have no place in an HTTP/1.1 request.
        if (lower.starts_with("sec-") || lower.starts_with(":")) continue;
        if (!valid_header_name(name) || !valid_header_value(value)) continue;
        h.set(name, value);
    }
    return h;
}

HeaderMap base_headers(const RequestContext& request, std::string_view default_agent) {
    // An empty user agent counts as not set and falls back to the default.
    const auto& own = request.user_agent;
    return base_headers(own && !own->empty() ? std::string_view(*own) : default_agent, request.referer,
                        header_list(request.headers));
}

// Uses set(), so a Cookie or Authorization already in the map is replaced. Run it after
// base_headers(), which refuses a caller's Cookie but lets an Authorization through.
void add_credentials(HeaderMap& headers, const RequestContext& request) {
    if (request.cookies) {
        if (auto cookie = cookie_value(*request.cookies)) headers.set("Cookie", *cookie);
    }
    if (request.user) {
        // A missing password is sent as an empty one: user "bob" alone encodes "bob:".
        auto value = "Basic " + common::text::to_base64(*request.user + ":" + request.password.value_or(""));
        if (valid_header_value(value)) headers.set("Authorization", std::move(value));
    }
}

// Makes a cookie text fit for a header line: a character outside printable ASCII, line breaks and
// tabs included, becomes "_". Outer spaces are trimmed, and a text with nothing left gives none,
// so that no empty Cookie header is sent.
std::optional<std::string> cookie_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        if (c < 0x80) {
            out.push_back((c >= 32 && c <= 126) ? static_cast<char>(c) : '_');
            ++i;
            continue;
        }
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Stops early at a byte that is not a continuation, so a cut-off sequence does not swallow
        // the character after it. "a=é" (61 3D C3 A9) turns into "a=_", and a stray continuation
        // byte gives one "_" of its own.
        std::size_t j = i + 1;
        while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
        out.push_back('_');
        i = j;
    }
    std::string_view t = out;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// ---------------------------------------------------------------------------------------------
// Status texts

std::string status_text(std::uint16_t code) {
    std::string out = "HTTP " + std::to_string(code);
    auto phrase = common::http_reason_phrase(code);
    // A code without a known phrase yields the number alone, with no trailing space.
    if (!phrase.empty()) {
        out += ' ';
        out += phrase;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Content-Range

// Unsigned decimal fitting 64 bits, with an optional leading "+".
static std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // std::from_chars does not take a leading "+", so it is removed first. One sign at most: the
    // second "+" of "++5" fails the digit check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number beyond 64 bits ends here as none instead of wrapping round.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// "bytes 0-499/1234" gives start 0, end 499 and total 1234. The unit may be missing or followed by
// "=", which some servers send in place of the space.
std::optional<ContentRange> parse_content_range(std::string_view text) {
    text = trim(text);
    if (text.starts_with("bytes")) text.remove_prefix(5);
    while (!text.empty() && (text.front() == '=' || text.front() == ' ')) text.remove_prefix(1);
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto range = text.substr(0, slash);
    auto total_text = trim(text.substr(slash + 1));
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = parse_u64(trim(range.substr(0, dash)));
    auto end = parse_u64(trim(range.substr(dash + 1)));
    if (!start || !end) return std::nullopt;
    ContentRange r{*start, *end, std::nullopt};
    // "*" means that the server does not know the complete length: the range is kept without a
    // total. Other text that is no number voids the whole header.
    if (total_text != "*") {
        auto total = parse_u64(total_text);
        if (!total) return std::nullopt;
        r.total = *total;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Addresses

Address address_of(const common::url::Url& u) {
    Address a;
    a.href = std::string(u.href_without_fragment());
    a.scheme = ascii_lower(u.scheme());
    a.host = ascii_lower(u.hostname());
    a.port = u.port_or_default();
    a.path = std::string(u.pathname());
    if (auto q = u.query()) a.query = std::string(*q);
    a.has_credentials = u.has_credentials();
    return a;
}

std::expected<Address, common::url::ParseError> parse_address(std::string_view text) {
    auto u = common::url::parse(text);
    if (!u) return std::unexpected(u.error());
    return address_of(*u);
}

std::expected<Address, common::url::ParseError> resolve_address(std::string_view base,
                                                                std::string_view reference) {
    // The base has to parse even when the reference is a complete address by itself; the error
    // returned is that of whichever fails first.
    auto b = common::url::parse(base);
    if (!b) return std::unexpected(b.error());
    auto u = common::url::parse(reference, *b);
    if (!u) return std::unexpected(u.error());
    return address_of(*u);
}

// An owner without a host matches nothing, not even itself, so two host-less addresses are not
// taken for one origin.
bool same_origin(const Address& owner, const Address& target) {
    return !owner.host.empty() && owner.scheme == target.scheme && owner.host == target.host &&
           owner.port == target.port;
}

void drop_credentials(HeaderMap& headers) {
    for (std::string_view name : {"Authorization", "Proxy-Authorization", "Cookie", "WWW-Authenticate"})
        headers.remove(name);
}

std::optional<std::string> referer_for(std::string_view referer, const Address& owner,
                                       const Address& target) {
    // A page address that does not parse gives no referer at all, even for the same origin.
    auto page = common::url::parse(referer);
    if (!page) return std::nullopt;
    auto from = address_of(*page);
    if (same_origin(owner, target) || same_origin(from, target)) return std::string(referer);
    // The page's address can hold its tokens: a browser's default sends another origin only its own,
    // and a plain http one nothing from an https page.
    if (from.scheme == "https" && target.scheme != "https") return std::nullopt;
    if (from.scheme != "http" && from.scheme != "https") return std::nullopt;
    return page->origin() + "/";
}

namespace {
// What the program writes itself, the same for every server; a caller's value of one of these names
// (a capture's own Accept, say) goes along too, being no more than what a browser sends everywhere.
bool own_header(std::string_view name) {
    static constexpr std::string_view own[] = {"user-agent", "accept",   "accept-language", "accept-encoding",
                                               "range",      "if-range", "content-type"};
    return std::any_of(std::begin(own), std::end(own), [&](std::string_view n) { return iequals(n, name); });
}
}  // namespace

// Across origins this keeps a short list of names instead of removing known credentials as
// drop_credentials() does. A header with an unfamiliar name, which may hold a token, is therefore
// dropped along with Cookie and Authorization.
HeaderMap headers_for(HeaderMap headers, const Address& owner, const Address& target) {
    if (same_origin(owner, target)) return headers;
    HeaderMap out;
    for (const auto& [name, value] : headers) {
        if (iequals(name, "Referer")) {
            // The referer is judged anew for the target: it may stay whole, shrink to its origin
            // or vanish.
            if (auto kept = referer_for(value, owner, target)) out.set(name, std::move(*kept));
        } else if (own_header(name)) {
            out.set(name, value);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Redirect rule for clients that must stay on HTTPS

static bool loopback_host(std::string_view host) {
    if (iequals(host, "localhost")) return true;
    if (host == "[::1]" || host == "::1") return true;
    // An IPv4 address whose first number is 127.
    int parts = 0;
    std::size_t i = 0;
    unsigned first = 0;
    // The "<=" lets the empty piece after a final dot be looked at, so "127.0.0.1." is refused by
    // parse_u64() instead of passing as four parts.
    while (i <= host.size()) {
        auto dot = host.find('.', i);
        auto piece = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        auto v = parse_u64(piece);
        // parse_u64() tolerates a leading "+", which has no place in an address, hence the extra
        // check.
        if (!v || piece.starts_with('+') || *v > 255) return false;
        if (parts == 0) first = static_cast<unsigned>(*v);
        ++parts;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    return parts == 4 && first == 127;
}

std::expected<void, Failure> strict_redirects(const RedirectAttempt& attempt) {
    // `previous` holds the first request too: five addresses there are four redirects followed.
    if (attempt.previous.size() > 5)
        return std::unexpected(Failure(FailureKind::TooManyRedirects, "too many redirects"));
    // Reached with at most five earlier addresses, so the fifth redirect can still pass and the
    // sixth is refused above.
    return keeps_to_https(attempt, PlainHop::ToLoopback);
}

std::expected<void, Failure> keeps_to_https(const RedirectAttempt& attempt, PlainHop plain) {
    // A target that does not parse falls through both tests below and is refused.
    auto next = parse_address(attempt.next);
    if (next && next->scheme == "https") return {};
    if (next && plain == PlainHop::ToLoopback && loopback_host(next->host)) return {};
    return std::unexpected(Failure::words("redirect to a non-https address"));
}

// ---------------------------------------------------------------------------------------------
// ResponseMeta

namespace {
// Returns a pointer into the caller's list, valid as long as that list is unchanged. With a
// repeated header the first one counts.
const std::string* first_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

// The first occurrence, only when it is visible ASCII.
std::optional<std::string> ascii_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name) {
    auto* v = first_header(headers, name);
    if (!v || !visible_ascii(*v)) return std::nullopt;
    return *v;
}

}  // namespace

ResponseMeta ResponseMeta::from_response(const Response& answer) {
    return from_head(answer.status(), answer.url(), answer.headers());
}

// Header names match without case. A header that is missing, or whose value cannot be used, leaves
// its field at the default, so a bad value does not fail the whole answer.
ResponseMeta ResponseMeta::from_head(std::uint16_t status, std::string url,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
    ResponseMeta m;
    m.status = status;
    m.url = std::move(url);
    // A joined value such as "12, 12" is no plain number and leaves the length unset.
    if (auto v = ascii_header(headers, "Content-Length")) m.content_length = parse_u64(trim(*v));
    if (auto v = ascii_header(headers, "Content-Range")) m.content_range = parse_content_range(*v);
    // The current time is passed in because the header may name a date instead of a number of
    // seconds. The wait is capped at an hour: 86400 becomes 3600.
    if (auto v = ascii_header(headers, "Retry-After"))
        if (auto secs = common::retry_after(*v, std::chrono::system_clock::now()))
            m.retry_after = std::chrono::seconds(std::min<std::uint64_t>(*secs, 3600));
    if (auto v = ascii_header(headers, "Accept-Ranges"))
        m.accept_ranges = ascii_lower(*v).find("bytes") != std::string::npos;
    if (auto v = ascii_header(headers, "Content-Type")) m.content_type = std::string(trim(*v));
    // Read without the ASCII check, since servers put raw file names here. Bytes that are valid
    // UTF-8 are kept, and others are taken as Latin-1, so the field holds UTF-8 either way.
    if (auto* v = first_header(headers, "Content-Disposition"))
        m.content_disposition = common::utf8::valid(*v) ? *v : common::utf8::from_latin1(*v);
    // Quotes and a "W/" prefix stay part of the value, so it can be compared or sent back as the
    // server wrote it.
    if (auto v = ascii_header(headers, "ETag")) m.etag = std::string(trim(*v));
    if (auto v = ascii_header(headers, "Last-Modified")) m.last_modified = std::string(trim(*v));
    return m;
}

std::optional<std::string> ResponseMeta::mime() const {
    if (!content_type) return std::nullopt;
    std::string_view t = *content_type;
    // "Text/HTML; charset=utf-8" gives "text/html". Without a ";" the whole value is used, and a
    // value with nothing before the ";" gives none.
    t = trim(t.substr(0, t.find(';')));
    if (t.empty()) return std::nullopt;
    return ascii_lower(t);
}

}  // namespace jorv::core::http
