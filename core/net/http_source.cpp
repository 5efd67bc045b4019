/*
 * Fetches a file over HTTP, whole or in ranges, and turns each way it can go wrong into a
 * FetchError that says how the caller should react. first() asks for the whole file and reports
 * what the headers tell about it, set_known() stores those facts, and open() then fetches a range
 * and compares the answer with them before handing out a body. Both go through send(), which
 * answers login challenges, and build(), which decides what a given address may receive. trust_ is
 * shared by first() and open(): once it is lost, open() refuses ranges.
 */
#include "core/net/http_source.hpp"

#include <algorithm>

#include "common/async.hpp"
#include "common/url.hpp"
#include "core/request_context.hpp"

namespace jorv::core::http_source {

using http::ResponseMeta;

namespace {

const char* const needs_login =
    "HTTP 401: this download needs a login (add one in Properties or Options → Site Logins)";
const char* const login_rejected = "HTTP 401: the server rejected the user name or password";

Failure unauthorized(const char* text) {
    return Failure(FailureKind::HttpUnauthorized, text, {{"code", "401"}});
}

// Turns an empty string into nullopt, so that an empty header value counts as no validator at all.
std::optional<std::string> present(const std::optional<std::string>& s) {
    if (s && !s->empty()) return s;
    return std::nullopt;
}

// Whether an answer still carries the validator that was sent with If-Range.
bool validator_matches(const std::string& sent, const ResponseMeta& meta) {
    // The caller does not say whether an ETag or a date was sent, so both are tried. An answer
    // with neither header does not match, which makes this stricter than names_other_version().
    return (meta.etag && *meta.etag == sent) || (meta.last_modified && *meta.last_modified == sent);
}

// Whether a partial answer names another version than the one If-Range asked for: a server or cache
// that ignores If-Range would otherwise splice the new version's bytes onto the old part.
bool names_other_version(const std::string& sent, bool sent_etag, const ResponseMeta& meta) {
    // Only the header of the kind that was sent is compared, and its absence proves nothing. If an
    // ETag was sent and the answer carries just Last-Modified, the result is false.
    if (sent_etag) return meta.etag && *meta.etag != sent;
    return meta.last_modified && *meta.last_modified != sent;
}

std::optional<RangeFault> fault_of(const ResponseMeta& meta, std::uint64_t from) {
    std::optional<std::uint64_t> start;
    if (meta.content_range) start = meta.content_range->start;
    return range_fault(start, meta.mime() == "multipart/byteranges", from);
}

// A 206 whose body is not the file's bytes as they are: without Content-Range nothing says where they
// belong, and a multipart body frames its ranges with headers of their own.
bool framed_or_unlabelled(const ResponseMeta& meta) {
    // The offset 0 is arbitrary: it can only decide between no fault and Elsewhere, and neither of
    // them counts here.
    auto fault = fault_of(meta, 0);
    return fault && fault->kind != RangeFault::Kind::Elsewhere;
}

}  // namespace

std::optional<RangeFault> range_fault(std::optional<std::uint64_t> start, bool multipart,
                                      std::uint64_t from) {
    // Multipart is tested first because such an answer names its ranges inside the body, so it
    // would otherwise be reported as Unlabelled.
    if (multipart) return RangeFault{RangeFault::Kind::Several};
    if (!start) return RangeFault{RangeFault::Kind::Unlabelled};
    if (*start != from) return RangeFault{RangeFault::Kind::Elsewhere, *start};
    return std::nullopt;
}

// A nullopt also promises that meta.content_range is set, since a missing one is a fault. first()
// and open() rely on this when they dereference it after the check.
std::optional<std::string> off_range(const ResponseMeta& meta, std::uint64_t from) {
    auto fault = fault_of(meta, from);
    if (!fault) return std::nullopt;
    switch (fault->kind) {
        case RangeFault::Kind::Several:
            return "server sent several ranges (multipart/byteranges) instead of one";
        case RangeFault::Kind::Unlabelled:
            return "206 response without Content-Range";
        // Elsewhere is the kind that carries a start, so its sentence is built below: a start of
        // 500 where 1000 was asked gives "server sent bytes from 500 instead of 1000".
        case RangeFault::Kind::Elsewhere:
            break;
    }
    return "server sent bytes from " + std::to_string(fault->start) + " instead of " + std::to_string(from);
}

std::optional<std::string> pick_validator(const std::optional<std::string>& etag,
                                          const std::optional<std::string>& last_modified) {
    // If-Range needs a strong validator, so a weak ETag is passed over for the date: W/"a1" with a
    // Last-Modified yields the date, and W/"a1" alone yields nullopt.
    if (etag && !etag->empty() && !etag->starts_with("W/")) return etag;
    return present(last_modified);
}

FetchError status_error(const ResponseMeta& meta) {
    auto s = meta.status;
    Failure text(http_status_kind(s), http::status_text(s), {{"code", std::to_string(s)}});
    if (s == 407)
        return FetchError::fatal(text.retold(text.text + ": the proxy needs a user name and password"));
    // The wait is raised to at least one second, so "Retry-After: 0" does not lead to an immediate
    // repeat. Without the header, both statuses fall to the transient list below.
    if ((s == 429 || s == 503) && meta.retry_after)
        return FetchError::retry_after(
            text, std::max<std::chrono::nanoseconds>(*meta.retry_after, std::chrono::seconds(1)));
    if (s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504 ||
        (s >= 520 && s <= 530))
        return FetchError::transient(text);
    // What is left counts as final, for example 404 or 501, and also a success status the caller
    // cannot use, such as 204.
    return FetchError::fatal(text);
}

FetchError map_client_error(const http::ClientError& error) {
    using Kind = http::ClientError::Kind;
    auto values = error.values;
    // The sentence of a kind says what the library's own words only name: those follow it once.
    bool says_all =
        error.failure == FailureKind::NameNotFound || error.failure == FailureKind::TooManyRedirects;
    if (error.failure != FailureKind::Failed && !says_all && !error.causes.empty())
        values["detail"] = error.causes.front();
    Failure text(error.failure, error.text(), values);
    // The kinds that return here are fatal, as the same request would meet the same address,
    // certificate or proxy again. Transport leaves the switch and becomes transient.
    switch (error.kind) {
        case Kind::Tls:
            return FetchError::fatal(
                text.retold("TLS certificate problem: " + text.text +
                            ". (Options → Downloads → \"Ignore certificate errors\" skips this check.)"));
        case Kind::Build:
        case Kind::Url:
        case Kind::Scheme:
            return FetchError::fatal(text);
        case Kind::Redirect:
            return FetchError::fatal(text.retold("too many redirects: " + text.text));
        case Kind::ProxyAuth:
            // A tunnel the proxy refused for want of a login fails like a plain 407 answer.
            return FetchError::fatal(Failure(
                FailureKind::HttpUnauthorized,
                http::status_text(407) + ": the proxy needs a user name and password", {{"code", "407"}}));
        case Kind::Transport:
            break;
    }
    return FetchError::transient(text);
}

// ---------------------------------------------------------------------------------------------

Task<std::expected<std::optional<Chunk>, FetchError>> HttpBody::chunk() {
    // A connection that breaks in the middle of the body is mapped like one that fails before the
    // answer, so a transport fault is transient here too. An empty optional is a success and is
    // passed on as it came.
    auto piece = co_await response_.next();
    if (!piece) co_return std::unexpected(map_client_error(piece.error()));
    co_return std::move(*piece);
}

// Size, validators and final address may come from an earlier run. They fill the same fields as
// set_known(), so open() can check its answers without a preceding first().
HttpSource::HttpSource(HttpSourceArgs args)
    : headers_(std::move(args.headers)),
      url_(std::move(args.url)),
      post_data_(std::move(args.post_data)),
      client_(std::move(args.client)) {
    // origin_ stays empty when the address does not parse or has no host. build() then drops
    // credentials from the headers, and send() offers no login.
    if (auto a = http::parse_address(url_); a && !a->host.empty()) origin_ = std::move(*a);
    // An empty user name means no login, whereas a missing password is taken as an empty one.
    if (args.user && !args.user->empty())
        auth_ = std::make_unique<http::Auth>(*args.user, args.password.value_or(""));
    if (args.cookies) cookie_ = http::cookie_value(*args.cookies);
    *range_url_.lock() = args.final_url ? *args.final_url : url_;
    *if_range_.lock() = pick_validator(args.etag, args.last_modified);
    *known_etag_.lock() = present(args.etag);
    *known_last_modified_.lock() = present(args.last_modified);
    *known_size_.lock() = args.size;
}

std::expected<http::Request, FetchError> HttpSource::build(const std::string& url,
                                                           std::optional<ByteRange> range,
                                                           bool with_if_range) const {
    auto address = http::parse_address(url);
    if (!address)
        return std::unexpected(
            FetchError::fatal(Failure::words("invalid URL: " + common::url::to_string(address.error()))));

    http::Request req;
    req.url = url;
    // The form data goes only to the address exactly as it was given. A range asked at a
    // redirect's target is a GET without a body.
    req.method = (post_data_ && url == url_) ? "POST" : "GET";
    // A range asked at the address a redirect reached gets from the add's headers what the origin rule
    // lets go there.
    bool own_origin = origin_ && http::same_origin(*origin_, *address);
    if (origin_) {
        req.headers = http::headers_for(headers_, *origin_, *address);
    } else {
        req.headers = headers_;
        // With no origin to compare against, no address can be shown to be the download's own, so
        // the credentials go nowhere.
        http::drop_credentials(req.headers);
    }
    if (cookie_ && own_origin) req.headers.set("Cookie", *cookie_);
    // The login is held back until send() has seen a 401 from the own origin. The value is worked
    // out per request from method, address and body, so the method has to be settled before this
    // point.
    if (auth_ && own_origin && challenged_.load()) {
        std::string_view body = req.method == "POST" ? std::string_view(*post_data_) : std::string_view();
        if (auto value = auth_->header(req.method, *address, body))
            req.headers.set("Authorization", std::move(*value));
    }
    // Both ends are inclusive: from 100 to 199 gives "bytes=100-199", and without an end
    // "bytes=100-" runs to the end of the file.
    if (range) {
        std::string value = "bytes=" + std::to_string(range->from) + "-";
        if (range->to) value += std::to_string(*range->to);
        req.headers.set("Range", std::move(value));
    }
    if (with_if_range) {
        // A stored validator that cannot stand in a header is left out, which makes the range
        // unconditional. open() still compares the answer with the stored value.
        if (auto v = if_range_.copy(); v && http::valid_header_value(*v)) req.headers.set("If-Range", *v);
    }
    if (req.method == "POST") {
        req.headers.set("Content-Type", "application/x-www-form-urlencoded");
        req.body = *post_data_;
    }
    return req;
}

Task<std::expected<http::Response, FetchError>> HttpSource::send(std::string url,
                                                                 std::optional<ByteRange> range,
                                                                 bool with_if_range) {
    // Counts the challenges answered. Two are allowed, so one call sends at most three requests
    // before the login is reported as rejected.
    int attempts = 0;
    for (;;) {
        auto req = build(url, range, with_if_range);
        if (!req) co_return std::unexpected(std::move(req.error()));
        auto answer = co_await client_.execute(std::move(*req));
        if (!answer) co_return std::unexpected(map_client_error(answer.error()));
        // Success here means only that the server answered with something other than 401. A 404 or
        // 503 is returned as a response too, and the callers must look at the status.
        if (answer->status() != 401) co_return std::move(*answer);
        if (!auth_) co_return std::unexpected(FetchError::fatal(unauthorized(needs_login)));

        // The login is only ever offered to the download's own origin.
        auto from = http::parse_address(answer->url());
        if (!from || !origin_ || !http::same_origin(*origin_, *from))
            co_return std::unexpected(FetchError::fatal(unauthorized(needs_login)));
        // Has to be set before the loop repeats, or build() would leave the login out again.
        // Nothing here resets it, so later requests to the own origin carry the login from the
        // start.
        challenged_.store(true);
        if (attempts <= 1 && auth_->on_challenge(answer->headers())) {
            ++attempts;
            // The repeat goes straight to the address that issued the challenge, which after a
            // redirect within the origin differs from the one first asked.
            url = answer->url();
            continue;
        }
        co_return std::unexpected(FetchError::fatal(unauthorized(login_rejected)));
    }
}

// With ranged set, the file is asked for as bytes=0-, so that a 206 shows that the server supports
// ranges while the body still starts at the first byte. If-Range is not sent, as there is no old
// part to match.
Task<std::expected<http::Response, FetchError>> HttpSource::ask_whole(bool ranged) {
    std::optional<ByteRange> range;
    if (ranged) range = ByteRange{0, std::nullopt};
    auto answer = co_await send(url_, range, false);
    if (ranged && answer && answer->status() == 416) {
        // Some servers refuse bytes=0- for an empty file: the plain request decides.
        *answer = http::Response{};
        answer = co_await send(url_, std::nullopt, false);
    }
    co_return answer;
}

Task<std::expected<FirstResult, FetchError>> HttpSource::first() {
    auto answer = co_await ask_whole(trust_.trusted());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto meta = ResponseMeta::from_response(*answer);
    if (meta.status == 206 && off_range(meta, 0)) {
        // A multipart or unlabelled answer costs the server its trust at once, and misplaced() is
        // then not called. A wrong start, say 500, is first reported as transient; when
        // misplaced() says it has happened too often, the code goes on to ask without a range.
        if (!framed_or_unlabelled(meta) && !trust_.misplaced())
            co_return std::unexpected(FetchError::transient(Failure::words(
                "server answered with a range starting at " + std::to_string(meta.content_range->start))));
        // That answer is not the file, and the server's ranges are not to be trusted: the file is asked
        // for whole, as from a server without ranges.
        trust_.revoke();
        *answer = http::Response{};
        answer = co_await ask_whole(false);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        meta = ResponseMeta::from_response(*answer);
        if (meta.status == 206 && off_range(meta, 0))
            co_return std::unexpected(FetchError::fatal(
                Failure::words("server answered a request for the whole file with only a part of it")));
    }
    if (meta.status != 200 && meta.status != 206) co_return std::unexpected(status_error(meta));
    FirstResponse fr;
    fr.total_size = meta.status == 206 ? meta.content_range->total : meta.content_length;
    // A 206 that arrives after trust was revoked still delivers the file but does not make it
    // resumable.
    fr.resumable = meta.status == 206 && trust_.trusted();
    fr.final_url = meta.url;
    fr.file_name = meta.content_disposition;
    fr.mime_type = meta.mime();
    fr.etag = meta.etag;
    fr.last_modified = meta.last_modified;
    std::unique_ptr<Body> body = std::make_unique<HttpBody>(std::move(*answer));
    co_return FirstResult{std::move(fr), std::move(body)};
}

// Fetches the bytes from `from` through `to`, inclusive, or to the end of the file without `to`. A
// body is returned only if it starts at `from` and nothing in the headers speaks for another
// version; otherwise the error tells a retry, a changed file and a server without usable ranges
// apart.
Task<std::expected<std::unique_ptr<Body>, FetchError>> HttpSource::open(std::uint64_t from,
                                                                        std::optional<std::uint64_t> to) {
    if (!trust_.trusted()) co_return std::unexpected(FetchError::no_resume());
    std::string url = range_url_.copy();
    auto sent_validator = if_range_.copy();
    // Tells which header to compare later. A weak ETag is kept in known_etag_ while if_range_
    // holds the date, so the two differ and the date is compared.
    bool sent_etag = sent_validator && known_etag_.copy() == sent_validator;
    auto answer = co_await send(url, ByteRange{from, to}, true);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto meta = ResponseMeta::from_response(*answer);
    auto known = known_size_.copy();
    // Moves the response out, so it may run only once and *answer must not be used afterwards.
    // meta was read before and stays usable.
    auto as_body = [&]() -> std::unique_ptr<Body> { return std::make_unique<HttpBody>(std::move(*answer)); };

    switch (meta.status) {
        case 206: {
            // One such answer may be a passing fault of a cache on the way; a second one means the server's
            // ranges cannot be trusted, and the connection gives up ranges rather than retry for minutes.
            if (auto wrong = off_range(meta, from)) {
                if (trust_.misplaced()) co_return std::unexpected(FetchError::no_resume());
                co_return std::unexpected(FetchError::transient(Failure::words(std::move(*wrong))));
            }
            if (sent_validator && names_other_version(*sent_validator, sent_etag, meta))
                co_return std::unexpected(
                    FetchError::changed(Failure::words("the file was modified on the server")));
            // Only two known sizes that differ prove a change; a total given as "*" is let
            // through.
            if (known && meta.content_range->total && *known != *meta.content_range->total)
                co_return std::unexpected(FetchError::changed(
                    Failure::words("the file size changed on the server (" + std::to_string(*known) + " → " +
                                   std::to_string(*meta.content_range->total) + " bytes)")));
            co_return as_body();
        }
        case 200: {
            // A 200 starts at byte 0, so it can serve only a range that covers the whole file:
            // with a known size of 1000 that is 0 to 999, or 0 with no end.
            if (from == 0 && (!to || (known && *to + 1 == *known))) {
                // The whole file was asked for; take it only when it is provably the same file, so
                // that bytes of two versions never mix.
                bool length_ok = !known || (meta.content_length && *meta.content_length == *known);
                bool validator_ok = !sent_validator || validator_matches(*sent_validator, meta);
                if (length_ok && validator_ok) co_return as_body();
                if (!length_ok && meta.content_length)
                    co_return std::unexpected(FetchError::changed(
                        Failure::words("the file size changed on the server (" + std::to_string(*known) +
                                       " → " + std::to_string(*meta.content_length) + " bytes)")));
                co_return std::unexpected(
                    FetchError::changed(Failure::words("the file was modified on the server")));
            }
            // Without If-Range there was no condition that could fail, so the 200 merely shows
            // that the range was ignored. With it, a 200 can also mean a changed file, and size
            // and date have to decide.
            if (!sent_validator) co_return std::unexpected(FetchError::no_resume());
            // With 1000 bytes known, a Content-Length of 1000 and no conflicting date mean the
            // same file from a server that ignores ranges. A length of 1200, or none, counts as
            // changed.
            bool same = known && meta.content_length && *meta.content_length == *known;
            auto known_lm = known_last_modified_.copy();
            if (known_lm && meta.last_modified && *known_lm != *meta.last_modified) same = false;
            if (same) co_return std::unexpected(FetchError::no_resume());
            co_return std::unexpected(FetchError::changed(Failure::words(
                meta.accept_ranges ? "the file was modified on the server"
                                   : "the server sent the whole file instead of the missing part")));
        }
        case 403:
        case 404:
        // A failure at a redirect's target need not mean that the original address is gone. The
        // flag allows one return to url_ for the life of this object; after that these statuses
        // are fatal.
        case 410: {
            // Another connection may have moved the address meanwhile.
            if (range_url_.copy() != url_ && !fell_back_.exchange(true)) {
                *range_url_.lock() = url_;
                co_return std::unexpected(FetchError::transient(Failure::words(
                    http::status_text(meta.status) + " on the redirected address, trying the original one")));
            }
            co_return std::unexpected(status_error(meta));
        }
        case 416:
            // Asking at or past the known end means that nothing is left to fetch, for example
            // from 1000 in a file of 1000 bytes. With a smaller offset or an unknown size, the
            // refusal counts as a change.
            if (known && from >= *known) co_return std::unexpected(FetchError::range_complete());
            co_return std::unexpected(FetchError::changed(
                Failure::words("the server says the requested range does not exist (file got smaller?)")));
        default:
            co_return std::unexpected(status_error(meta));
    }
}

// first() stores none of its findings, so they must be passed in here before open() can check
// against them. Validators missing from `first` clear the old ones.
void HttpSource::set_known(std::optional<std::uint64_t> size, FirstResponse first) {
    *known_size_.lock() = size;
    *if_range_.lock() = pick_validator(first.etag, first.last_modified);
    *known_etag_.lock() = present(first.etag);
    *known_last_modified_.lock() = present(first.last_modified);
    // An empty final address keeps the current one, so open() is not left without an address to
    // ask.
    if (!first.final_url.empty()) *range_url_.lock() = first.final_url;
}

HttpSourceArgs args_for_address(std::string_view address) {
    HttpSourceArgs args;
    args.url = std::string(address);
    auto parsed = common::url::parse(address);
    // An address that does not parse is passed on unchanged; the error then comes from build()
    // when a request is made.
    if (!parsed || !parsed->has_credentials()) return args;
    // A password without a user name is not taken over, though the address is still redacted
    // below.
    if (!parsed->username().empty()) {
        // The parts of an address are percent-encoded while a login needs the plain text: "a%40b"
        // becomes "a@b".
        args.user = common::url::percent_decode_lossy(parsed->username());
        if (!parsed->password().empty())
            args.password = common::url::percent_decode_lossy(parsed->password());
    }
    args.url = http::redact_address(address);
    return args;
}

HttpSourceArgs args_for(const RequestContext& request, std::string_view address,
                        std::string_view default_agent) {
    HttpSourceArgs args;
    args.url = std::string(address);
    // Credentials written in the address are removed but, unlike in args_for_address(), not used:
    // the login comes from the request alone.
    if (auto parsed = common::url::parse(address); parsed && parsed->has_credentials())
        args.url = http::redact_address(address);
    args.headers = http::base_headers(request, default_agent);
    args.post_data = request.post_data;
    args.cookies = request.cookies;
    args.user = request.user;
    args.password = request.password;
    return args;
}

}  // namespace jorv::core::http_source
