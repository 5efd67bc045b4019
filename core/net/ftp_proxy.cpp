#include "core/net/ftp_proxy.hpp"

#include <algorithm>
#include <charconv>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/wildcard.hpp"
#include "core/net/ftp.hpp"
#include "core/net/http1.hpp"
#include "core/net/http_headers.hpp"
#include "core/net/http_source.hpp"

namespace jorv::core::ftp {

namespace proxy {

using asio::ip::tcp;
using common::Task;
using common::use_tuple;

namespace {

spdlog::logger& proxy_log() {
    return common::log::get("ftp");
}

// The most one read asks for while the body is being delivered; the answer's head is read in
// smaller steps by exchange().
constexpr std::size_t read_size = 64 * 1024;

// Visible ASCII and tabs only; anything else makes the field count as absent.
std::optional<std::string> visible(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    for (unsigned char c : *v)
        if ((c < 32 && c != '\t') || c >= 127) return std::nullopt;
    // A field that is present but blank comes back as an empty string, not as absent, so the users
    // of this value deal with emptiness themselves.
    return std::string(http::trim(*v));
}

// Accepts one leading "+" and then digits up to the end of the text. "+120" gives 120; "", "+",
// "12a" and a number too large for 64 bits give nothing, so a malformed length counts as an
// unknown one.
std::optional<std::uint64_t> length_of(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// Reduces the answer's head to the values first() and open() decide on. A field that is missing or
// malformed leaves its member at the default instead of failing the request.
ProxyHead read_head(const http1::ResponseHead& h) {
    ProxyHead p;
    p.status = h.status;
    if (auto v = visible(h.field("Content-Length"))) p.content_length = length_of(*v);
    if (auto v = visible(h.field("Content-Range"))) {
        if (auto cr = http::parse_content_range(*v)) {
            p.has_content_range = true;
            p.range_start = cr->start;
            p.range_total = cr->total;
        }
    }
    if (auto v = visible(h.field("Accept-Ranges")))
        p.accepts_ranges = http::ascii_lower(*v).find("bytes") != std::string::npos;
    if (auto v = visible(h.field("Content-Type"))) {
        // Drops the parameters and the case: "Text/HTML; charset=utf-8" becomes "text/html".
        // Without a ";" find() returns npos and the whole value is kept. off_range() relies on
        // this form when it compares with "multipart/byteranges".
        auto t = http::ascii_lower(http::trim(std::string_view(*v).substr(0, v->find(';'))));
        if (!t.empty()) p.content_type = std::move(t);
    }
    if (auto v = visible(h.field("Last-Modified")); v && !v->empty()) p.last_modified = std::move(*v);
    auto server = visible(h.field("Server"));
    // Marks proxies by their reason phrase or Server field. open() answers a 206 from one of these
    // with no_resume, before it looks at the range itself.
    p.untrusted_ranges =
        h.reason == "Gatewaying" || (server && http::ascii_lower(*server).starts_with("squid"));
    return p;
}

// The HTTP sources' range verdict on the proxy's answer, in the proxy's words.
std::optional<std::string> off_range(const ProxyHead& h, std::uint64_t from) {
    // Without a usable Content-Range the start stays empty, which lets range_fault() tell an
    // unlabelled answer from one that starts at the wrong byte.
    auto start = h.has_content_range ? h.range_start : std::nullopt;
    auto fault = http_source::range_fault(start, h.content_type == "multipart/byteranges", from);
    if (!fault) return std::nullopt;
    switch (fault->kind) {
        case http_source::RangeFault::Kind::Several:
            return "FTP proxy sent several ranges (multipart/byteranges) instead of one";
        case http_source::RangeFault::Kind::Unlabelled:
            return "FTP proxy: 206 response without Content-Range";
        case http_source::RangeFault::Kind::Elsewhere:
            break;
    }
    return "FTP proxy sent bytes from " + std::to_string(fault->start) + " instead of " +
           std::to_string(from);
}

std::string changed_text(std::uint64_t before, std::uint64_t now) {
    return "the file size changed on the server (" + std::to_string(before) + " \u2192 " +
           std::to_string(now) + " bytes)";
}

// Turns "[::1]" into "::1", the form make_address() can parse; text without brackets passes
// through unchanged.
std::string strip_brackets(std::string_view host) {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return std::string(host);
}

// Compares the first `bits` bits in network order, the highest bit of each byte first. For i = 9
// that is byte 1, bit 6. With bits = 0 the loop doesn't run and any two addresses match, as "/0"
// requires. The caller keeps `bits` within the length of both arrays.
bool prefix_matches(const unsigned char* a, const unsigned char* b, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
        unsigned byte = i / 8, bit = 7 - i % 8;
        if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
}

// An address against one entry "addr" or "addr/bits" of the same family.
bool address_matches(const asio::ip::address& host, std::string_view entry_text) {
    // Brackets are stripped here and again from the part before the slash, because "[fe80::]/10"
    // ends in a digit: the first pass leaves "fe80::]/10", the second makes "fe80::" of the
    // address. `bare` owns the text that `entry` views, so it has to stay alive for the whole
    // function.
    auto bare = strip_brackets(entry_text);
    std::string_view entry = bare;
    auto slash = entry.find('/');
    std::error_code ec;
    auto net = asio::ip::make_address(strip_brackets(entry.substr(0, slash)), ec);
    // Host names in the list end up here too, as they don't parse as addresses. The family check
    // must come before the conversions below, since to_v4() and to_v6() throw on an address of the
    // other family.
    if (ec || net.is_v4() != host.is_v4()) return false;
    unsigned max_bits = host.is_v4() ? 32 : 128;
    unsigned bits = max_bits;
    if (slash != std::string_view::npos) {
        auto digits = entry.substr(slash + 1);
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (digits.empty() || r.ec != std::errc{} || r.ptr != digits.data() + digits.size() ||
            bits > max_bits)
            return false;
    }
    if (host.is_v4()) {
        auto a = host.to_v4().to_bytes();
        auto b = net.to_v4().to_bytes();
        return prefix_matches(a.data(), b.data(), bits);
    }
    auto a = host.to_v6().to_bytes();
    auto b = net.to_v6().to_bytes();
    return prefix_matches(a.data(), b.data(), bits);
}

// A connection to the proxy with what was read past the answer's head.
struct Wire {
    explicit Wire(asio::any_io_executor ex) : socket(std::move(ex)) {}
    tcp::socket socket;
    std::string buffer;
};

}  // namespace

// The proxy connection once the head of the answer has arrived: the rest is the body.
class ProxyConnection {
  public:
    // The wire's buffer may already hold the start of the body, read together with the head;
    // chunk() uses those bytes before it reads from the socket.
    ProxyConnection(std::unique_ptr<Wire> wire, http1::Framing framing)
        : wire_(std::move(wire)), body_(framing) {}

    // Returns the next piece of the body, an empty optional at its end, or a transient error. Each
    // pass of the loop first uses up what is buffered and reads from the socket only when that
    // gives no data.
    Task<std::expected<std::optional<Chunk>, FetchError>> chunk() {
        const bool chunked = body_.kind() == http1::Framing::Kind::Chunked;
        auto& buf = wire_->buffer;
        for (;;) {
            if (body_.done()) co_return std::optional<Chunk>{};
            // A chunked body always goes through the reader because framing lines sit between the
            // data. Other bodies come this way only until the bytes left over from the head are
            // used up.
            if (chunked || !buf.empty()) {
                auto step = body_.next(buf);
                if (!step)
                    co_return std::unexpected(
                        FetchError::transient(Failure::words("FTP proxy read: " + step.error())));
                if (step->consumed > 0) {
                    Chunk out = chunk_of(step->data.data(), step->data.size());
                    buf.erase(0, step->consumed);
                    // Consumed bytes can be framing alone, which gives an empty chunk. That must
                    // not reach the caller as data, so the loop goes round again.
                    if (!out.empty()) co_return out;
                    continue;
                }
            }
            // More input. Data is read straight into the chunk when no framing bytes are in the way.
            if (!chunked) {
                Chunk out(body_.want(read_size));
                auto [ec, n] = co_await wire_->socket.async_read_some(asio::buffer(out), use_tuple);
                // Bytes are looked at before the error code, so data that arrived is delivered
                // first. Since these bytes bypass next(), passed() has to tell the reader about
                // them, or its count of the body would be off.
                if (n > 0) {
                    out.resize(n);
                    body_.passed(n);
                    co_return out;
                }
                // A close is a proper end only for a body whose framing says it runs until the
                // connection closes. For one with a stated length it means bytes are missing, and
                // the caller gets an error.
                if (ec == asio::error::eof && body_.ends_at_close()) co_return std::optional<Chunk>{};
                co_return std::unexpected(read_error(ec));
            }
            // The buffer grows by read_size, the read fills the new part, and the second resize
            // cuts it to what arrived. With 100 bytes held and 500 read it goes to 65636 and then
            // to 600. Without the cut, the zero padding would be parsed as chunk framing.
            auto old = buf.size();
            buf.resize(old + read_size);
            auto [ec, n] =
                co_await wire_->socket.async_read_some(asio::buffer(buf.data() + old, read_size), use_tuple);
            buf.resize(old + n);
            // Closed after the last chunk: only trailer lines were still to come.
            if (n == 0 && body_.complete()) co_return std::optional<Chunk>{};
            if (n == 0) co_return std::unexpected(read_error(ec));
        }
    }

  private:
    static FetchError read_error(std::error_code ec) {
        // A read that brought no bytes and no error is reported like a close, since ec.message()
        // would have no failure to describe.
        if (!ec || ec == asio::error::eof)
            return FetchError::transient(
                Failure::words("FTP proxy read: the proxy closed the connection before the end of the body"));
        return FetchError::transient(Failure::words("FTP proxy read: " + ec.message()));
    }

    std::unique_ptr<Wire> wire_;
    http1::BodyReader body_;
};

namespace {

// Puts a ProxyConnection behind the Body interface. It owns the connection and, through it, the
// socket, so destroying the body closes the connection even when it was not read to the end.
class ProxyBody : public Body {
  public:
    explicit ProxyBody(std::unique_ptr<ProxyConnection> c) : connection_(std::move(c)) {}
    Task<std::expected<std::optional<Chunk>, FetchError>> chunk() override { return connection_->chunk(); }

  private:
    std::unique_ptr<ProxyConnection> connection_;
};

// The entries of a comma-separated list, trimmed, without the empty ones.
std::vector<std::string_view> list_entries(std::string_view list) {
    // The entries are views into `list`, so the text behind it must outlive the result. "a, ,b,"
    // gives "a" and "b".
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= list.size()) {
        auto comma = list.find(',', i);
        auto entry =
            http::trim(list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
        // Stepping past size() after the last entry ends the loop; a trailing comma leaves i equal
        // to size(), where substr() is still valid and gives an empty entry.
        i = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
        if (!entry.empty()) out.push_back(entry);
    }
    return out;
}

}  // namespace

// Tells whether the host is covered by a bypass list. A "*" entry covers every host. A host that
// is an IP address is compared only with address entries, with or without a prefix length; a name
// matches an equal entry or a parent domain, ignoring case and outer dots.
bool no_proxy_matches(std::string_view list, std::string_view host_text) {
    std::string host = strip_brackets(host_text);
    while (!host.empty() && host.back() == '.') host.pop_back();
    std::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    bool is_address = !ec;
    for (auto entry : list_entries(list)) {
        if (entry == "*") return true;
        if (is_address) {
            if (address_matches(address, entry)) return true;
            // Skipping the name rules keeps an address from matching by its ending: the entry
            // "0.1" must not cover 10.0.0.1.
            continue;
        }
        while (entry.starts_with('.')) entry.remove_prefix(1);
        while (entry.ends_with('.')) entry.remove_suffix(1);
        if (entry.empty()) continue;
        if (http::iequals(entry, host)) return true;
        // The character before the suffix must be a dot. For "ftp.example.org" and "example.org"
        // the index is 15 - 11 - 1 = 3, the dot, so it matches; in "notexample.org" index 2 is a
        // "t", so it doesn't. The size test comes first to keep the index from wrapping below
        // zero.
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            http::iequals(std::string_view(host).substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

// Returns the proxy to use, or nothing when the address is to be fetched directly: the mode is not
// "manual", no FTP proxy host is set, the address has no usable host, or the bypass list covers
// it.
std::optional<ProxyServer> proxy_for(const std::string& url, const ProxySettings& proxy) {
    if (proxy.mode != "manual" || !proxy.ftp || http::trim(proxy.ftp->host).empty()) return std::nullopt;
    auto parsed = common::url::parse(url);
    if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
    std::string host = strip_brackets(parsed->hostname());

    std::string plain;
    for (auto entry : list_entries(proxy.bypass)) {
        // Entries such as "*.example.org" go to the wildcard matcher at once. A lone "*" is left
        // out because no_proxy_matches() handles it, along with names and address ranges, on the
        // list rebuilt in `plain`.
        bool wildcard = entry != "*" && entry.find_first_of("*?") != std::string_view::npos;
        if (wildcard) {
            if (grabber::wildcard_match(entry, host)) return std::nullopt;
        } else {
            if (!plain.empty()) plain += ",";
            plain += entry;
        }
    }
    if (no_proxy_matches(plain, host)) return std::nullopt;
    return proxy.ftp;
}

// Maps a status that carries no usable body to an error. The cases in the switch are fatal, as
// asking again would not change a refused login or a missing file.
FetchError status_error(int status) {
    std::string text = http::status_text(static_cast<std::uint16_t>(status));
    FailureValues code{{"code", std::to_string(status)}};
    switch (status) {
        case 401:
            return FetchError::fatal(Failure(FailureKind::LoginRefused,
                                             "FTP proxy: the FTP server refused the login (" + text + ")",
                                             {{"detail", text}}));
        case 403:
            return FetchError::fatal(
                Failure(FailureKind::HttpForbidden,
                        "FTP proxy: access denied, the FTP login was refused or the file is not readable (" +
                            text + ")",
                        code));
        case 404:
        case 410:
            return FetchError::fatal(Failure(FailureKind::FileNotFound,
                                             "FTP proxy: file not found (" + text + ")", {{"detail", text}}));
        case 407:
            return FetchError::fatal(
                Failure(FailureKind::HttpUnauthorized, "FTP proxy: proxy authentication required", code));
        default:
            break;
    }
    Failure failure(http_status_kind(static_cast<unsigned>(status)), "FTP proxy: " + text, code);
    // Timeouts, rate limits and server-side errors are worth another try, so 429 and 503 are
    // transient. Whatever is left is fatal, including a redirect such as 302, which is not
    // followed here.
    if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599))
        return FetchError::transient(std::move(failure));
    return FetchError::fatal(std::move(failure));
}

// Prepares everything that stays the same between requests: the target address with its login, the
// Host value and the proxy credentials. Nothing is sent yet, so a bad address or header value is
// reported here as plain text and not as a failed transfer.
std::expected<std::unique_ptr<FtpProxySource>, std::string> FtpProxySource::create(
    const std::string& url, const std::optional<std::string>& user,
    const std::optional<std::string>& password, std::chrono::nanoseconds timeout,
    std::optional<std::uint64_t> known, const ProxyServer& entry, const std::string& proxy_password,
    const std::string& user_agent) {
    auto parsed = common::url::parse(url);
    if (!parsed) return std::unexpected("invalid FTP URL: " + common::url::to_string(parsed.error()));
    if (parsed->scheme() != "ftp")
        return std::unexpected(std::string("only ftp:// URLs are supported (FTPS is not)"));
    if (!parsed->has_host() || parsed->hostname().empty())
        return std::unexpected(std::string("FTP URL without host"));

    std::unique_ptr<FtpProxySource> s(new FtpProxySource());
    s->host_header_ = std::string(parsed->hostname());
    if (auto port = parsed->port()) s->host_header_ += ":" + std::to_string(*port);

    std::string login_user =
        (user && !user->empty()) ? *user : common::url::percent_decode_lossy(parsed->username());
    std::optional<std::string> login_password =
        password ? *password : common::url::percent_decode_lossy(parsed->password());
    if (login_password && login_password->empty()) login_password.reset();

    std::string target = "ftp://";
    // A password without a user name is left out. Encoding keeps a ":" or "@" inside the login
    // from being read as a separator in the address.
    if (!login_user.empty()) {
        target += common::url::percent_encode(login_user, common::url::EncodeSet::Userinfo);
        if (login_password)
            target += ":" + common::url::percent_encode(*login_password, common::url::EncodeSet::Userinfo);
        target += "@";
    }
    target += std::string(parsed->host()) + std::string(parsed->pathname());
    if (auto q = parsed->query()) target += "?" + std::string(*q);
    // Parsing the assembled address again checks it as a whole and gives its serialised form,
    // which is what goes on the request line.
    auto checked = common::url::parse(target);
    if (!checked) return std::unexpected("invalid FTP URL: " + common::url::to_string(checked.error()));
    s->target_ = std::string(checked->href_without_fragment());

    // Without a proxy user name no Proxy-Authorization is sent, whatever proxy_password holds.
    if (!entry.user.empty()) {
        s->proxy_authorization_ = "Basic " + common::text::to_base64(entry.user + ":" + proxy_password);
        if (!http::valid_header_value(*s->proxy_authorization_))
            return std::unexpected(std::string("the FTP proxy user name contains invalid characters"));
    }
    s->proxy_host_ = strip_brackets(http::trim(entry.host));
    s->proxy_port_ = entry.port;
    if (!http::valid_header_value(s->host_header_))
        return std::unexpected("invalid FTP URL: invalid Host header value " + s->host_header_);
    // An unusable user agent is not an error: the field is left out and the request goes ahead
    // without it.
    if (!user_agent.empty() && http::valid_header_value(user_agent)) s->user_agent_ = user_agent;
    s->url_ = url;
    s->timeout_ = timeout;
    s->known_ = known;
    return s;
}

// Copies the size under the lock. set_known() may replace it while open() is suspended, so callers
// work on the copy and call again after an await.
std::optional<std::uint64_t> FtpProxySource::known() const {
    std::lock_guard lock(known_mutex_);
    return known_;
}

// Only the size is kept; open() compares it with later answers. An empty size turns those
// comparisons off.
void FtpProxySource::set_known(std::optional<std::uint64_t> size, FirstResponse) {
    std::lock_guard lock(known_mutex_);
    known_ = size;
}

// One request on a connection of its own, finished once the head is complete; the body is left
// unread in the returned connection. An empty `from` asks for the file without a Range field.
// There is no time limit in here, so it has to run under request().
Task<std::expected<FtpProxySource::Answer, FetchError>> FtpProxySource::exchange(
    std::optional<std::uint64_t> from) {
    auto wire = std::make_unique<Wire>(co_await asio::this_coro::executor);
    // Builds the error for both resolving and connecting. The values depend on the kind: the host
    // for an unknown name, the reason for other specific kinds, none for a general failure. All of
    // them are transient.
    auto cannot_connect = [this](const std::string& why, FailureKind kind) {
        FailureValues values;
        if (kind == FailureKind::NameNotFound)
            values = {{"host", proxy_host_}};
        else if (kind != FailureKind::Failed)
            values = {{"detail", why}};
        return FetchError::transient(Failure(
            kind,
            "FTP proxy: cannot connect to " + proxy_host_ + ":" + std::to_string(proxy_port_) + ": " + why,
            std::move(values)));
    };
    tcp::resolver resolver(wire->socket.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(proxy_host_, std::to_string(proxy_port_), use_tuple);
    if (rec) co_return std::unexpected(cannot_connect(rec.message(), ftp::connect_kind(rec, true)));
    if (endpoints.empty())
        co_return std::unexpected(
            cannot_connect("could not resolve to any address", FailureKind::NameNotFound));
    // Tries the resolved endpoints in turn until one accepts, so the error in `cec` means that
    // none did.
    auto [cec, ep] = co_await asio::async_connect(wire->socket, endpoints, use_tuple);
    if (cec) co_return std::unexpected(cannot_connect(cec.message(), ftp::connect_kind(cec, false)));
    // Failing to set no_delay affects only latency, so the error is dropped.
    std::error_code ignored;
    wire->socket.set_option(tcp::no_delay(true), ignored);

    http1::Fields fields{{"Host", host_header_}, {"Accept", "*/*"}};
    if (user_agent_) fields.emplace_back("User-Agent", *user_agent_);
    if (proxy_authorization_) fields.emplace_back("Proxy-Authorization", *proxy_authorization_);
    // The range is open-ended: from = 500 sends "bytes=500-".
    if (from) fields.emplace_back("Range", "bytes=" + std::to_string(*from) + "-");
    // target_ can contain the FTP login, so it goes through redact_address() before it is logged.
    proxy_log().debug("GET {} through {}:{}{}", http::redact_address(target_), proxy_host_, proxy_port_,
                      from ? " from " + std::to_string(*from) : std::string());
    auto head = http1::request_head("GET", target_, fields);
    if (!head)
        co_return std::unexpected(
            FetchError::fatal(Failure::words("FTP proxy: the address cannot be requested")));
    auto [wec, written] = co_await asio::async_write(wire->socket, asio::buffer(*head), use_tuple);
    if (wec) co_return std::unexpected(FetchError::transient(Failure::words("FTP proxy: " + wec.message())));

    auto& buf = wire->buffer;
    for (;;) {
        // Three outcomes: an error for a head that cannot be accepted, an empty result while more
        // input is needed, or the head with its size in bytes. On the first pass the buffer is
        // empty and the loop goes on to read.
        auto got = http1::final_head(buf, http1::ftp_proxy_head);
        if (!got)
            co_return std::unexpected(FetchError::transient(Failure::words("FTP proxy: " + got.error())));
        if (*got) {
            auto framing = http1::body_framing((*got)->head);
            if (!framing)
                co_return std::unexpected(
                    FetchError::transient(Failure::words("FTP proxy: " + framing.error())));
            // Only the head is removed. Body bytes that came in the same read stay in the buffer
            // and move on with the wire.
            buf.erase(0, (*got)->size);
            Answer answer{read_head((*got)->head),
                          std::make_unique<ProxyConnection>(std::move(wire), *framing)};
            co_return answer;
        }
        auto old = buf.size();
        buf.resize(old + 16384);
        auto [ec, n] =
            co_await wire->socket.async_read_some(asio::buffer(buf.data() + old, 16384), use_tuple);
        buf.resize(old + n);
        if (n == 0) {
            std::string why = (!ec || ec == asio::error::eof)
                                  ? "the proxy closed the connection before answering"
                                  : ec.message();
            co_return std::unexpected(FetchError::transient(Failure::words("FTP proxy: " + why)));
        }
    }
}

// Runs exchange() against a timer, so timeout_ covers resolving, connecting, sending and waiting
// for the head together. Reading the body happens later and is not covered.
Task<std::expected<FtpProxySource::Answer, FetchError>> FtpProxySource::request(
    std::optional<std::uint64_t> from) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout_);
    auto work = exchange(from);
    auto expiry = timer.async_wait(use_tuple);
    auto outcome = co_await common::race(std::move(work), std::move(expiry));
    // Index 1 is the timer, the second argument of the race. A slow proxy thus gives a transient
    // TimedOut error, while index 0 passes on the result of exchange(), good or bad.
    if (outcome.index() == 1)
        co_return std::unexpected(
            FetchError::transient(Failure(FailureKind::TimedOut, "FTP proxy: connection timed out")));
    co_return std::move(std::get<0>(outcome));
}

// Asks for the whole file and hands on the same connection as the body, so the first answer's data
// is used without a second request.
Task<std::expected<FirstResult, FetchError>> FtpProxySource::first() {
    auto answer = co_await request(std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto& h = answer->head;
    std::optional<std::uint64_t> size;
    if (h.status == 200) {
        size = h.content_length;
    } else if (h.status == 206) {
        // The length of a 206 covers only the part sent, so the file size is taken from the total
        // in Content-Range. It stays unknown if that gives none.
        size = h.range_total;
    } else {
        co_return std::unexpected(status_error(h.status));
    }
    FirstResponse fr;
    fr.total_size = size;
    // This is an expectation only. A proxy can still ignore the Range field later, and open() then
    // reports no_resume.
    fr.resumable = h.accepts_ranges || size.has_value();
    fr.final_url = url_;
    fr.mime_type = h.content_type;
    fr.last_modified = h.last_modified;
    std::unique_ptr<Body> body = std::make_unique<ProxyBody>(std::move(answer->connection));
    co_return FirstResult{std::move(fr), std::move(body)};
}

// Opens the file at `from` after checking that the answer really continues the same file. The
// upper bound is unused: the request runs to the end of the file, so the body can go on past the
// end the caller asked for.
Task<std::expected<std::unique_ptr<Body>, FetchError>> FtpProxySource::open(std::uint64_t from,
                                                                            std::optional<std::uint64_t>) {
    // Nothing is left at or past a known end, so with a known size of 1000 and from = 1000 no
    // connection is made.
    if (auto k = known(); k && from >= *k) co_return std::unexpected(FetchError::range_complete());
    // Starting at 0 sends no Range, which makes a plain 200 the expected answer.
    auto answer = co_await request(from > 0 ? std::optional<std::uint64_t>(from) : std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto& h = answer->head;
    // Read again because the size may have been set while the request was under way.
    auto known_now = known();
    switch (h.status) {
        case 416:
            // Only a range that starts at or past a known end is done; otherwise bytes would be marked
            // written that never were.
            if (known_now && from >= *known_now) co_return std::unexpected(FetchError::range_complete());
            co_return std::unexpected(FetchError::changed(
                Failure::words("the server says the requested range does not exist (file got smaller?)")));
        case 200:
            // A 200 carries the file from byte 0. Taken as the answer to a later start, its first
            // bytes would land at the wrong offset.
            if (from > 0) co_return std::unexpected(FetchError::no_resume());
            if (known_now && h.content_length && *known_now != *h.content_length)
                co_return std::unexpected(
                    FetchError::changed(Failure::words(changed_text(*known_now, *h.content_length))));
            break;
        case 206:
            // The order matters for the error reported: first whether ranges from this proxy are
            // accepted at all, then whether the part starts at `from`, then whether the total
            // still agrees. A known size of 1000 against "bytes 500-1199/1200" passes the start
            // check for from = 500 and ends as changed.
            if (h.untrusted_ranges) co_return std::unexpected(FetchError::no_resume());
            if (auto wrong = off_range(h, from))
                co_return std::unexpected(FetchError::transient(Failure::words(*wrong)));
            if (known_now && h.range_total && *known_now != *h.range_total)
                co_return std::unexpected(
                    FetchError::changed(Failure::words(changed_text(*known_now, *h.range_total))));
            break;
        default:
            co_return std::unexpected(status_error(h.status));
    }
    co_return std::make_unique<ProxyBody>(std::move(answer->connection));
}

}  // namespace proxy

std::expected<std::unique_ptr<Source>, std::string> source(
    const std::string& url, const std::optional<std::string>& user,
    const std::optional<std::string>& password, std::chrono::nanoseconds timeout,
    std::optional<std::uint64_t> known, const Settings& settings, const SecretLookup& secrets) {
    // No entry means a direct connection. Both branches return the same base type, so the caller
    // doesn't see which route was taken.
    auto entry = proxy::proxy_for(url, settings.proxy);
    if (!entry) {
        auto s = FtpSource::create(url, user, password, timeout, known);
        if (!s) return std::unexpected(std::move(s.error()));
        return std::unique_ptr<Source>(std::move(*s));
    }
    std::string proxy_password;
    // The stored password is looked up only when the proxy entry names a user. If none is stored,
    // an empty one is used and the login is sent with the user name alone.
    if (!entry->user.empty()) proxy_password = secrets.secret("proxy:ftp").value_or("");
    auto s = proxy::FtpProxySource::create(url, user, password, timeout, known, *entry, proxy_password,
                                           settings.effective_user_agent());
    if (!s) return std::unexpected(std::move(s.error()));
    return std::unique_ptr<Source>(std::move(*s));
}

}  // namespace jorv::core::ftp
