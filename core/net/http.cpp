// Header helpers, answer metadata, addresses and the login exchange.
#include "core/net/http.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "common/http_date.hpp"
#include "common/http_status.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/util.hpp"

namespace jorv::core::http {

// ---------------------------------------------------------------------------------------------
// Small text helpers

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    for (unsigned char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  specials.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

// Visible ASCII and tab only: how answer headers are read.
static bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!((c >= 32 && c <= 126) || c == '\t')) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// HeaderMap

void HeaderMap::set(std::string name, std::string value) {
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

const std::string* HeaderMap::get(std::string_view name) const {
    for (const auto& [n, v] : items_)
        if (iequals(n, name)) return &v;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Request headers

HeaderMap base_headers(std::string_view user_agent, const std::optional<std::string>& referer,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    HeaderMap h;
    if (valid_header_value(user_agent)) h.set("User-Agent", std::string(user_agent));
    h.set("Accept", "*/*");
    h.set("Accept-Encoding", "identity");
    h.set("Accept-Language", "en-US,en;q=0.9");
    if (referer && !referer->empty() && valid_header_value(*referer)) h.set("Referer", *referer);

    static constexpr std::string_view owned[] = {
        "te",       "host",       "range",          "cookie",          "upgrade",
        "if-range", "connection", "content-length", "accept-encoding", "transfer-encoding"};
    for (const auto& [name, value] : extra) {
        std::string lower = ascii_lower(name);
        if (std::find(std::begin(owned), std::end(owned), lower) != std::end(owned)) continue;
        if (lower.starts_with("sec-") || lower.starts_with(":")) continue;
        if (!valid_header_name(name) || !valid_header_value(value)) continue;
        h.set(name, value);
    }
    return h;
}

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
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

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
    if (total_text != "*") {
        auto total = parse_u64(total_text);
        if (!total) return std::nullopt;
        r.total = *total;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Addresses

namespace {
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
}  // namespace

std::expected<Address, common::url::ParseError> parse_address(std::string_view text) {
    auto u = common::url::parse(text);
    if (!u) return std::unexpected(u.error());
    return address_of(*u);
}

std::expected<Address, common::url::ParseError> resolve_address(std::string_view base,
                                                                std::string_view reference) {
    auto b = common::url::parse(base);
    if (!b) return std::unexpected(b.error());
    auto u = common::url::parse(reference, *b);
    if (!u) return std::unexpected(u.error());
    return address_of(*u);
}

bool same_origin(const Address& owner, const Address& target) {
    return !owner.host.empty() && owner.scheme == target.scheme && owner.host == target.host &&
           owner.port == target.port;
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
    while (i <= host.size()) {
        auto dot = host.find('.', i);
        auto piece = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        auto v = parse_u64(piece);
        if (!v || piece.starts_with('+') || *v > 255) return false;
        if (parts == 0) first = static_cast<unsigned>(*v);
        ++parts;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    return parts == 4 && first == 127;
}

std::expected<void, std::string> strict_redirects(const RedirectAttempt& attempt) {
    if (attempt.previous.size() >= 5) return std::unexpected(std::string("too many redirects"));
    auto next = parse_address(attempt.next);
    if (next && next->scheme == "https") return {};
    if (next && loopback_host(next->host)) return {};
    return std::unexpected(std::string("redirect to a non-https address"));
}

// ---------------------------------------------------------------------------------------------
// Login exchange

Auth::Auth(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

namespace {
std::map<std::string, std::string> challenge_params(std::string_view text) {
    static const re2::RE2 re(R"re(([a-zA-Z0-9_-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]+)))re");
    std::map<std::string, std::string> out;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece groups[4];
    std::size_t pos = 0;
    while (pos <= input.size() && re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, groups, 4)) {
        std::string name = ascii_lower(std::string_view(groups[1].data(), groups[1].size()));
        std::string value;
        if (groups[2].data() != nullptr)
            value.assign(groups[2].data(), groups[2].size());
        else if (groups[3].data() != nullptr)
            value.assign(groups[3].data(), groups[3].size());
        out[name] = std::move(value);
        std::size_t end = static_cast<std::size_t>(groups[0].data() - input.data()) + groups[0].size();
        pos = end > pos ? end : pos + 1;
    }
    return out;
}

std::string hex_digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return common::text::to_hex(std::span<const unsigned char>(out, len));
}

std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}
}  // namespace

bool Auth::on_challenge(const std::vector<std::pair<std::string, std::string>>& headers) {
    Challenge found;
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "WWW-Authenticate")) continue;
        if (!visible_ascii(value)) continue;
        std::string lower = ascii_lower(value);
        if (lower.size() > 5 && lower.starts_with("digest")) {
            auto params = challenge_params(std::string_view(value).substr(6));
            auto nonce = params.find("nonce");
            if (nonce == params.end()) continue;
            Digest d;
            d.nonce = nonce->second;
            if (auto it = params.find("realm"); it != params.end()) d.realm = it->second;
            if (auto it = params.find("opaque"); it != params.end()) d.opaque = it->second;
            auto alg = params.find("algorithm");
            d.algorithm = alg != params.end() ? alg->second : "MD5";
            if (auto it = params.find("qop"); it != params.end()) {
                std::string_view offers = it->second;
                bool has_auth = false;
                std::size_t i = 0;
                while (true) {
                    auto comma = offers.find(',', i);
                    if (trim(offers.substr(i, comma == std::string_view::npos ? std::string_view::npos
                                                                              : comma - i)) == "auth")
                        has_auth = true;
                    if (comma == std::string_view::npos) break;
                    i = comma + 1;
                }
                d.qop =
                    has_auth ? std::string("auth") : std::string(trim(offers.substr(0, offers.find(','))));
            }
            found = std::move(d);
        } else if (lower.starts_with("basic")) {
            if (std::holds_alternative<std::monostate>(found)) found = Basic{};
        }
    }

    std::lock_guard lock(mutex_);
    if (std::holds_alternative<std::monostate>(found)) return false;
    if (std::holds_alternative<Basic>(found)) {
        bool changed = !std::holds_alternative<Basic>(challenge_);
        challenge_ = Basic{};
        return changed;
    }
    auto& digest = std::get<Digest>(found);
    bool same_nonce = false;
    if (auto* old = std::get_if<Digest>(&challenge_)) same_nonce = old->nonce == digest.nonce;
    challenge_ = std::move(digest);
    nonce_count_.store(0);
    return !same_nonce;
}

Auth::Scheme Auth::scheme() const {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<Basic>(challenge_)) return Scheme::Basic;
    if (std::holds_alternative<Digest>(challenge_)) return Scheme::Digest;
    return Scheme::None;
}

std::optional<std::string> Auth::header(std::string_view method, const Address& address,
                                        std::string_view body, bool allow_basic) const {
    // A client nonce must not be guessable: without the kernel's randomness there is no login at all.
    auto cnonce = util::random_token(8);
    if (!cnonce) return std::nullopt;
    return header_with_cnonce(method, address, body, *cnonce, allow_basic);
}

std::optional<std::string> Auth::header_with_cnonce(std::string_view method, const Address& address,
                                                    std::string_view body, std::string_view cnonce,
                                                    bool allow_basic) const {
    Challenge challenge;
    {
        std::lock_guard lock(mutex_);
        challenge = challenge_;
    }
    if (std::holds_alternative<std::monostate>(challenge)) return std::nullopt;
    if (std::holds_alternative<Basic>(challenge)) {
        if (!allow_basic) return std::nullopt;
        return "Basic " + base64(user_ + ":" + password_);
    }

    const auto& d = std::get<Digest>(challenge);
    std::string uri = address.path;
    if (address.query) uri += "?" + *address.query;
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", nonce_count_.fetch_add(1) + 1);

    const EVP_MD* md =
        common::text::ascii_upper(d.algorithm).starts_with("SHA-256") ? EVP_sha256() : EVP_md5();
    auto H = [md](std::string_view s) { return hex_digest(md, s); };
    std::string ha1 = H(user_ + ":" + d.realm + ":" + password_);
    if (ascii_lower(d.algorithm).ends_with("-sess")) ha1 = H(ha1 + ":" + d.nonce + ":" + std::string(cnonce));
    std::string ha2 = std::string(method) + ":" + uri;
    // RFC 7616: with integrity protection the entity body is part of HA2.
    if (d.qop == "auth-int") ha2 += ":" + H(body);
    ha2 = H(ha2);
    std::string response =
        d.qop ? H(ha1 + ":" + d.nonce + ":" + nc + ":" + std::string(cnonce) + ":" + *d.qop + ":" + ha2)
              : H(ha1 + ":" + d.nonce + ":" + ha2);

    std::string value = "Digest username=\"" + user_ + "\", realm=\"" + d.realm + "\", nonce=\"" + d.nonce +
                        "\", uri=\"" + uri + "\", algorithm=" + d.algorithm + ", response=\"" + response +
                        "\"";
    if (d.qop) value += ", qop=" + *d.qop + ", nc=" + nc + ", cnonce=\"" + std::string(cnonce) + "\"";
    if (d.opaque) value += ", opaque=\"" + *d.opaque + "\"";
    if (!valid_header_value(value)) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// ResponseMeta

namespace {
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

ResponseMeta ResponseMeta::from_head(std::uint16_t status, std::string url,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
    ResponseMeta m;
    m.status = status;
    m.url = std::move(url);
    if (auto v = ascii_header(headers, "Content-Length")) m.content_length = parse_u64(trim(*v));
    if (auto v = ascii_header(headers, "Content-Range")) m.content_range = parse_content_range(*v);
    if (auto v = ascii_header(headers, "Retry-After")) {
        auto t = trim(*v);
        if (auto secs = parse_u64(t)) {
            m.retry_after = std::chrono::seconds(std::min<std::uint64_t>(*secs, 3600));
        } else {
            if (auto when = common::parse_http_date(t)) {
                auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
                auto diff = (*when - now).count();
                m.retry_after = std::chrono::seconds(std::clamp<long long>(diff, 0, 3600));
            }
        }
    }
    if (auto v = ascii_header(headers, "Accept-Ranges"))
        m.accept_ranges = ascii_lower(*v).find("bytes") != std::string::npos;
    if (auto v = ascii_header(headers, "Content-Type")) m.content_type = std::string(trim(*v));
    if (auto* v = first_header(headers, "Content-Disposition"))
        m.content_disposition = common::utf8::valid(*v) ? *v : common::utf8::from_latin1(*v);
    if (auto v = ascii_header(headers, "ETag")) m.etag = std::string(trim(*v));
    if (auto v = ascii_header(headers, "Last-Modified")) m.last_modified = std::string(trim(*v));
    return m;
}

std::optional<std::string> ResponseMeta::mime() const {
    if (!content_type) return std::nullopt;
    std::string_view t = *content_type;
    t = trim(t.substr(0, t.find(';')));
    if (t.empty()) return std::nullopt;
    return ascii_lower(t);
}

}  // namespace jorv::core::http
