/*
 * Crawls a site breadth-first from a start address and reports the files it finds to an observer.
 * run() holds the state: it spawns page and probe jobs up to a limit, and each job leaves one
 * event in a shared inbox that run() handles one at a time before filling the free slots again.
 * Links from a page go back into the crawl state, which either queues them as pages or offers them
 * as files; a file whose size is needed but unknown waits for a probe. Checks attached to the HTTP
 * client keep a crawl from a public start page out of private addresses.
 */
#include "grabber/crawl.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <deque>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/wildcard.hpp"
#include "grabber/links.hpp"

namespace jorv::grabber::crawl {

namespace http = core::http;
namespace rt = core::rt;
namespace text = common::text;

namespace {

// A longer body is cut here and the part read so far is still parsed, so a huge page yields its
// early links instead of failing.
constexpr std::size_t kBodyCut = 8 * 1024 * 1024;
// Counted for each exchange on its own: a size probe that needs both its HEAD and its GET can take
// twice this.
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr std::array<std::string_view, 11> kPageLike{"htm",  "php",  "asp",  "jsp",   "cfm",  "cgi",
                                                     "html", "aspx", "jspx", "shtml", "xhtml"};

// The whole text must be a number: "12 " and "+12" give 12, while "-1", "12abc", "*" and a value
// beyond 64 bits give none.
std::optional<std::uint64_t> decimal(std::string_view s) {
    s = text::trim(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// None covers two cases, a missing header and one with characters outside visible ASCII; callers
// can't tell them apart.
std::optional<std::string> visible_header(const http::Response& r, std::string_view name) {
    const auto* v = r.header(name);
    if (!v || !http::visible_ascii(*v)) return std::nullopt;
    return *v;
}

std::optional<std::uint64_t> content_length(const http::Response& r) {
    auto v = visible_header(r, "Content-Length");
    return v ? decimal(*v) : std::nullopt;
}

bool blank(std::string_view s) {
    return text::trim_white_space(s).empty();
}

// A blank pattern matches nothing, so an empty row in the user's list neither includes nor
// excludes an address.
bool pattern_matches(const std::string& pattern, std::string_view address) {
    return !blank(pattern) && wildcard_match(text::trim_white_space(pattern), address);
}

// A result in a box of its own: asio's `||` would merge the alternatives of a variant into its own.
template <class T>
struct Boxed {
    T value;
};

template <class T>
Task<Boxed<T>> boxed(Task<T> op) {
    // Awaited into a variable first: g++ 12 mishandles co_await inside a braced initialiser.
    auto value = co_await std::move(op);
    co_return Boxed<T>{std::move(value)};
}

// The request with the whole exchange limited to 30 s; none when the limit ran out.
template <class T>
Task<std::optional<T>> limited(Task<T> op) {
    // The timer races the operation, and index 1 of the outcome means the timer finished first.
    // The limit covers the whole task passed in, which for a page means request, body and parse
    // together.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kRequestLimit);
    auto outcome = co_await common::race(boxed(std::move(op)), timer.async_wait(common::use_tuple));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome).value);
}

http::Request request(std::string method, const Url& url, http::HeaderMap headers) {
    http::Request r;
    r.method = std::move(method);
    r.url = url.href();
    r.headers = std::move(headers);
    return r;
}

// Pages are parsed on threads of the grabber's own: a page slow to parse must never hold up the runtime's
// blocking work (file access, the player's reads). Never destroyed, so that no exit waits for a parse.
asio::thread_pool& parse_pool() {
    // Two threads, so at most two pages are parsed at once and further ones wait in the pool's
    // queue.
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

using Links = std::expected<std::vector<std::string>, std::string>;

// A parse whose page was given up (the run stopped, the request's time ran out) before its turn came is
// never started.
Task<Links> parse(std::string final_url, std::string body) {
    // Owned jointly by this coroutine and the pool's work, since either may end first. The worker
    // writes the links before it notifies and the coroutine reads them after its wait, so they
    // need no lock; the flag is atomic because it is set while the worker may be running.
    struct Shared {
        std::atomic<bool> abandoned{false};
        Links links;
    };
    auto shared = std::make_shared<Shared>();
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<rt::Signal>(ex);
    auto work = [shared, done, final_url = std::move(final_url), body = std::move(body)]() mutable {
        // Looked at once before starting; the same flag goes on to links::extract, so a parse
        // already under way can stop too.
        if (!shared->abandoned.load()) {
            // An exception that left the work would skip the notify below and leave the coroutine
            // waiting, so it is turned into a failed result.
            try {
                auto page = common::url::parse(final_url);
                if (!page)
                    shared->links = std::unexpected(common::url::to_string(page.error()));
                else
                    shared->links = links::extract(*page, common::utf8::lossy(body), &shared->abandoned);
            } catch (const std::exception& e) {
                shared->links = std::unexpected(std::string(e.what()));
            }
        }
        // Frees a page that was skipped as well as one that was parsed, before the waiter wakes,
        // rather than when the work object itself goes.
        body = std::string();
        done->notify();
    };
    asio::post(parse_pool(), std::move(work));
    // Its destructor runs on each way out, including when the coroutine is destroyed while
    // suspended in the wait. After a normal finish the flag is set too late to matter, as the
    // worker has stopped reading it.
    struct GivingUp {
        Shared& shared;
        ~GivingUp() { shared.abandoned.store(true); }
    } giving_up{*shared};
    if (!co_await done->wait()) co_return std::unexpected(std::string("the page was given up"));
    co_return std::move(shared->links);
}

// One page from request to links. Failures come back as a Failed outcome, not as an exception, so
// the run can count them; an answer that isn't HTML returns before its body is read, with the
// length its headers gave.
Task<PageOutcome> fetch(http::Client client, http::HeaderMap headers, Url url) {
    auto answer = co_await client.execute(request("GET", url, std::move(headers)));
    if (!answer) co_return Failed{answer.error().text()};
    auto& response = *answer;
    if (response.status() < 200 || response.status() > 299) {
        co_return Failed{"HTTP " + std::to_string(response.status())};
    }
    // A missing or unreadable Content-Type arrives here as none, which is_html takes as HTML.
    if (!is_html(visible_header(response, "Content-Type"))) {
        co_return NotHtml{response.url(), content_length(response)};
    }
    std::string body;
    // With 1,000 bytes left before the cut, a chunk of 4,096 adds its first 1,000 and the loop
    // ends. An empty optional in a successful chunk is the end of the body.
    while (body.size() < kBodyCut) {
        auto chunk = co_await response.next();
        if (!chunk) co_return Failed{chunk.error().text()};
        if (!*chunk) break;
        auto take = std::min((*chunk)->size(), kBodyCut - body.size());
        body.append(reinterpret_cast<const char*>((*chunk)->data()), take);
    }
    // Copied now, because the response is replaced on the next statement and the address is still
    // needed as the base for relative links and in the outcome.
    auto final_url = response.url();
    // The connection is let go before the page is parsed.
    response = http::Response();
    auto found = co_await parse(final_url, std::move(body));
    if (!found) co_return Failed{found.error()};
    co_return Html{final_url, std::move(*found)};
}

// Asks by HEAD first, then by a GET for a single byte, for servers that refuse HEAD or leave out
// the length. None means the size stays unknown, which isn't an error.
Task<std::optional<std::uint64_t>> size_of(http::Client client, http::HeaderMap headers, Url url) {
    // The headers are copied here, not moved, because the GET below needs them again.
    auto head = co_await limited(client.execute(request("HEAD", url, headers)));
    if (head && *head && (*head)->status() >= 200 && (*head)->status() <= 299) {
        if (auto n = content_length(**head)) co_return n;
    }
    headers.set("Range", "bytes=0-0");
    auto get = co_await limited(client.execute(request("GET", url, std::move(headers))));
    if (!get || !*get) co_return std::nullopt;
    const auto& r = **get;
    if (r.status() == 206) {
        auto range = visible_header(r, "Content-Range");
        if (!range) co_return std::nullopt;
        auto slash = range->rfind('/');
        if (slash == std::string::npos) co_return std::nullopt;
        co_return decimal(std::string_view(*range).substr(slash + 1));
    }
    // The server ignored the range and is sending the whole file; its length is in the headers,
    // and the body is not read here.
    if (r.status() >= 200 && r.status() <= 299) co_return content_length(r);
    co_return std::nullopt;
}

// Reads dotted decimal parts; an ordinary name such as "example.com" fails at its first part and
// is not in the range. An empty part or one above 255 fails too.
bool in_v4_range(std::string_view host) {
    std::array<unsigned, 4> b{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        auto end = host.find('.', pos);
        auto part = host.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), b[i]);
        if (ec != std::errc{} || p != part.data() + part.size() || b[i] > 255) return false;
        if (i < 3 && end == std::string_view::npos) return false;
        // After a last part with no dot behind it, this wraps to 0, which is harmless since the
        // loop ends there.
        pos = end + 1;
    }
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) || b[0] == 0;
}

bool in_v6_range(std::string_view host) {
    // The parser writes IPv6 hosts compressed and in lower case, between brackets.
    if (host.size() < 3 || host.front() != '[') return false;
    auto inner = host.substr(1, host.size() - 2);
    if (inner == "::1" || inner == "::") return true;
    // Every address in this form counts as private here, even a public one. is_private_ip has
    // already decided the dotted spelling by its IPv4 part, so what arrives is a URL's host or a
    // mapped address written in hex.
    if (inner.starts_with("::ffff:")) return true;  // an IPv4 address in IPv6 form
    // The first group is enough for both prefixes: fd12 masked with fe00 gives fc00, and febf
    // masked with ffc0 gives fe80, so both are inside; 2001 is neither. An address starting with
    // "::" has an empty first group and is not in range.
    auto first = inner.substr(0, inner.find(':'));
    unsigned v = 0;
    auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), v, 16);
    if (ec != std::errc{} || first.empty()) return false;
    return (v & 0xfe00) == 0xfc00 || (v & 0xffc0) == 0xfe80;
}

constexpr std::string_view kPrivateTarget = "the target is a private address";

}  // namespace

// A public site cannot send the crawl into the user's own network, through a link, a redirect or a name
// that resolves there.
http::Client Reach::guard(std::shared_ptr<Reach> reach, http::Client client) {
    // Refuses a redirect by the target's text, before any connection to it. While the reach is
    // still settling the run does not count as private, so a public start page can't redirect to a
    // literal private address; a target that doesn't parse is refused as well.
    auto redirect = [reach](const http::RedirectAttempt& attempt) -> std::expected<void, core::Failure> {
        if (reach->private_run()) return {};
        auto next = common::url::parse(attempt.next);
        if (!next || is_private_host(*next))
            return std::unexpected(core::Failure::words(std::string(kPrivateTarget)));
        return {};
    };
    // The first connection decides the run's reach and later ones leave it as it is. If the first
    // is inside, it opens the run and passes its own check below; once the run is public, an
    // inside address is refused, whatever name led to it.
    auto connection = [reach](std::string_view ip, int) -> std::expected<void, std::string> {
        bool inside = is_private_ip(ip);
        // A local copy is needed because a failed exchange overwrites it with the state it found.
        int settling = kSettling;
        reach->state_.compare_exchange_strong(settling, inside ? kPrivate : kPublic);
        if (inside && !reach->private_run()) return std::unexpected(std::string(kPrivateTarget));
        return {};
    };
    return client.with_redirect_check(std::move(redirect)).with_connection_check(std::move(connection));
}

// Does nothing when a connection has already decided. Otherwise the run becomes public, so a later
// connection can no longer open it.
void Reach::settle() {
    int settling = kSettling;
    state_.compare_exchange_strong(settling, kPublic);
}

// Compares exactly, so the extension must be in lower case without its dot, as links::extension
// returns it.
bool page_like(std::string_view ext) {
    return std::find(kPageLike.begin(), kPageLike.end(), ext) != kPageLike.end();
}

bool is_html(const std::optional<std::string>& content_type) {
    if (!content_type) return true;
    // Lower-cased and compared by prefix, so "Text/HTML; charset=utf-8" counts as HTML.
    auto v = text::ascii_lower(*content_type);
    return v.starts_with("text/html") || v.starts_with("application/xhtml");
}

bool is_private_ip(std::string_view ip) {
    if (ip.find(':') == std::string_view::npos) return in_v4_range(ip);
    auto mapped = ip.rfind(':');
    // An IPv4 address in IPv6 form is judged as that IPv4 address.
    if (text::ascii_lower(ip).starts_with("::ffff:") && ip.find('.') != std::string_view::npos)
        return in_v4_range(ip.substr(mapped + 1));
    return in_v6_range("[" + text::ascii_lower(ip) + "]");
}

// Judges the text of the host and looks nothing up: a name that resolves to a private address
// passes here and is left to the connection check.
bool is_private_host(const Url& address) {
    auto host = text::ascii_lower(address.hostname());
    // "localhost." with the root dot names the same host as "localhost".
    if (host.ends_with('.')) host.pop_back();
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    return in_v4_range(host) || in_v6_range(host);
}

RunHeaders::RunHeaders(http::HeaderMap headers, const Url& start_page)
    : all(std::move(headers)), start(http::address_of(start_page)) {}

// Each call returns a map of its own, so stripping the credentials for one request leaves the
// run's headers whole for the next.
http::HeaderMap RunHeaders::to(const Url* address) const {
    if (address) return http::headers_for(all, start, http::address_of(*address));
    auto bare = all;
    http::drop_credentials(bare);
    return bare;
}

// ---- the crawl state ----------------------------------------------------------------------------------

Crawler::Crawler(CrawlOptions options, const Url& start, std::shared_ptr<GrabObserver> observer)
    : options_(std::move(options)),
      site_host_(links::site_host(start)),
      private_start_(is_private_host(start)),
      observer_(std::move(observer)) {
    // Brings the user's types to the form links::extension gives: " .ZIP" becomes "zip", and "."
    // or a blank entry is dropped. If nothing is left, the list counts as empty and files of any
    // type are offered.
    std::vector<std::string> types;
    for (const auto& t : options_.file_types) {
        auto s = text::trim_white_space(t);
        while (!s.empty() && s.front() == '.') s.remove_prefix(1);
        if (!s.empty()) types.push_back(text::ascii_lower(s));
    }
    options_.file_types = std::move(types);
}

// Subdomains count as the same site, but only at a dot: for "example.com", "cdn.example.com"
// matches while "badexample.com" does not, as the character before the match is "d". An empty
// start host matches nothing.
bool Crawler::on_start_site(const Url& address) const {
    if (site_host_.empty()) return false;
    auto host = links::site_host(address);
    return host == site_host_ || (host.size() > site_host_.size() && host.ends_with(site_host_) &&
                                  host[host.size() - site_host_.size() - 1] == '.');
}

bool Crawler::reachable(const Url& address) const {
    return private_start_ || !is_private_host(address);
}

bool Crawler::excluded(std::string_view s) const {
    return std::any_of(options_.exclude_patterns.begin(), options_.exclude_patterns.end(),
                       [s](const std::string& p) { return pattern_matches(p, s); });
}

// Sorts each link into file, page or neither. A listed file type wins over the page test, so with
// "html" among the types such links are collected and not followed. With no types listed, every
// extension that isn't a page's is offered as a file.
void Crawler::on_links(const PageJob& job, const Url& page, const std::vector<std::string>& found,
                       std::uint32_t budget) {
    const auto& types = options_.file_types;
    for (const auto& link : found) {
        auto parsed = common::url::parse(link);
        if (!parsed) continue;
        auto n = links::normalize(*parsed);
        // Comes before both branches, so a private address is neither queued as a page nor
        // reported or probed as a file.
        if (!reachable(n)) continue;
        auto e = links::extension(n);
        bool as_page = e.empty() || page_like(e);
        if (!types.empty() && std::find(types.begin(), types.end(), e) != types.end()) {
            offer_file(n, page, std::nullopt);
            continue;
        }
        if (!as_page) {
            if (types.empty()) offer_file(n, page, std::nullopt);
            continue;
        }
        // The queue already holds as many pages as may still be started. The loop goes on, because
        // later links may still be files.
        if (pages_.size() >= budget) continue;
        const auto& s = n.href();
        if (excluded(s) || seen_pages_.contains(s)) continue;
        // The offsite count starts at 0, so a link back to the start site resets it, while depth
        // keeps growing along the path.
        PageJob next{n, page, job.depth + 1, 0, false};
        if (on_start_site(n)) {
            // With a limit of 1, links on the start page (depth 0) are queued and same-site links
            // on those pages (depth 2) are not. Pages on other sites are bound by their own count
            // of consecutive offsite steps instead.
            if (job.depth + 1 > options_.depth_limit) continue;
        } else {
            if (options_.same_site_only || job.offsite + 1 > options_.other_sites_depth_limit) continue;
            next.offsite = job.offsite + 1;
        }
        // Marked when queued, not when fetched, so two pages linking to the same address queue it
        // once. A link turned down by a limit stays unmarked and may still be taken from a page on
        // a shorter path.
        seen_pages_.insert(s);
        pages_.push_back(std::move(next));
    }
}

// A file passes the include patterns, the exclusions, the duplicate check and the run's limits, in
// that order. So a filtered file or a repeat uses no room and does not set the limited flag.
void Crawler::offer_file(const Url& address, const Url& page, std::optional<std::uint64_t> size) {
    const auto& s = address.href();
    const auto& includes = options_.include_patterns;
    // A list of nothing but blank patterns counts as no list at all; otherwise it would shut out
    // every file.
    bool any_include = std::any_of(includes.begin(), includes.end(), [](const auto& p) { return !blank(p); });
    if (any_include && std::none_of(includes.begin(), includes.end(),
                                    [&s](const std::string& p) { return pattern_matches(p, s); }))
        return;
    if (excluded(s)) return;
    if (seen_files_.contains(s)) return;
    auto bytes = s.size() + page.href().size();
    if (held_ >= kFileLimit || held_bytes_ + bytes > kFileBytes) {
        files_limited_ = true;
        return;
    }
    seen_files_.insert(s);
    // The room is taken before the size is known, so files waiting for a probe count against the
    // limits too; accept gives it back for those it rejects.
    ++held_;
    held_bytes_ += bytes;

    FoundFile file;
    file.url = s;
    auto path = address.pathname();
    // The name is the decoded last segment: "/a/my%20file.zip" gives "my file.zip". A path ending
    // in "/" has an empty one, and the host's name stands in.
    auto segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    file.file_name = common::url::percent_decode_lossy(segment);
    if (file.file_name.empty())
        file.file_name = address.has_host() ? std::string(address.hostname()) : "download";
    file.ext = links::extension(address);
    file.size = size;
    file.page_url = page.href();
    // A probe costs extra requests, so it is made only when the filter needs a size that isn't
    // known yet.
    if (!size && options_.size_filter) {
        probes_.push_back(std::move(file));
    } else {
        accept(std::move(file));
    }
}

// Both bounds are inclusive and a maximum of 0 means none. A file whose size is still unknown
// after its probe passes the filter and is reported without a size.
void Crawler::accept(FoundFile file) {
    if (options_.size_filter && file.size &&
        (*file.size < options_.min_size || (options_.max_size != 0 && *file.size > options_.max_size))) {
        // Returns exactly what offer_file took for this file, so the addresses must not change in
        // between. The address stays in seen_files_, so it is not probed again.
        --held_;
        held_bytes_ -= file.url.size() + file.page_url.size();
        return;
    }
    observer_->file(std::move(file));
    ++found_;
}

// ---- the jobs -----------------------------------------------------------------------------------------

Task<PageEvent> fetch_page(http::Client client, http::HeaderMap headers, PageJob job) {
    // The URL is copied into the fetch because the job itself is moved into the event on either
    // outcome; the run needs it there for depth, origin and the start flag.
    auto outcome = co_await limited(fetch(std::move(client), std::move(headers), job.url));
    if (!outcome) co_return PageEvent{std::move(job), Failed{"the request timed out after 30 s"}};
    co_return PageEvent{std::move(job), std::move(*outcome)};
}

Task<SizeEvent> probe_size(http::Client client, http::HeaderMap headers, FoundFile file) {
    // An address that doesn't parse still produces an event with no size, since the run counts its
    // probes in flight down by events.
    auto url = common::url::parse(file.url);
    std::optional<std::uint64_t> size;
    if (url) size = co_await size_of(std::move(client), std::move(headers), std::move(*url));
    co_return SizeEvent{std::move(file), size};
}

// ---- the run ------------------------------------------------------------------------------------------

namespace {

// Where the jobs leave their events; lives as long as the last job, on the run's strand.
struct Inbox {
    explicit Inbox(asio::any_io_executor ex) : signal(std::move(ex)) {}
    std::deque<Event> events;
    rt::Signal signal;
    bool closed = false;
};

// Runs one job and passes on its result unless the run has let go of it. Holding the inbox by
// shared pointer lets a job finish after run() has returned.
template <class E>
Task<void> job(Task<E> work, rt::CancelToken dropped, std::shared_ptr<Inbox> inbox) {
    auto outcome = co_await common::race(std::move(work), dropped.wait());
    // Index 0 is the finished work. The closed flag covers a job that finishes just as the run
    // ends, when nobody would read its event.
    if (outcome.index() != 0 || inbox->closed) co_return;
    inbox->events.emplace_back(std::move(std::get<0>(outcome)));
    inbox->signal.notify();
}

struct Run {
    http::Client client;
    RunHeaders headers;
    Crawler crawler;
    std::shared_ptr<GrabObserver> observer;
    std::shared_ptr<Reach> reach;  // none when the start address itself is private
    std::uint32_t page_limit = 500;
    // Counters in flight go up when a job is spawned and down when its event is handled, so a
    // result still in the inbox counts as in flight. pages_started does not pass page_limit, which
    // keeps the subtraction in report from wrapping.
    std::uint32_t pages_started = 0, pages_in_flight = 0, probes_in_flight = 0;
    std::uint32_t pages_explored = 0, errors = 0;
    std::optional<std::string> current_url;
    std::optional<std::string> start_failure;

    void report(bool last) {
        CrawlProgress p;
        p.current_url = last ? std::nullopt : current_url;
        p.pages_explored = pages_explored;
        // Queued pages beyond the page limit won't be fetched and aren't counted: with a limit of
        // 500, 498 started, 3 in flight and 40 waiting, this shows 3 + 2 = 5.
        p.pages_queued = last ? 0
                              : pages_in_flight + std::min<std::uint32_t>(
                                                      page_limit - pages_started,
                                                      static_cast<std::uint32_t>(crawler.pages().size()));
        p.files_found = static_cast<std::uint32_t>(crawler.found());
        p.errors = errors;
        p.files_limited = crawler.files_limited();
        observer->progress(std::move(p));
    }

    void on_page(PageEvent event) {
        --pages_in_flight;
        const auto& job = event.job;
        // Must come before the links are handled: if the start page turned out to be inside the
        // private network, its links to private addresses would otherwise be dropped by
        // reachable().
        if (job.is_start && reach) {
            reach->settle();
            if (reach->private_run()) crawler.allow_private();
        }
        if (auto* failed = std::get_if<Failed>(&event.outcome)) {
            ++errors;
            common::log::get("grabber").debug("grabber page failed url={} error={}",
                                              common::url::redact_address(job.url.href()), failed->error);
            if (job.is_start) start_failure = job.url.href() + ": " + failed->error;
        } else if (auto* other = std::get_if<NotHtml>(&event.outcome)) {
            if (job.is_start) {
                // A start page that is not HTML is a failed page like any other: the run shows it in its
                // errors as well as in its end.
                ++errors;
                start_failure = "the start URL is not an HTML page";
                return;
            }
            // Links with a listed extension were already taken as files by on_links, so with types
            // given, an answer that reaches this point has no listed extension in its link and is
            // left out.
            if (!crawler.options().file_types.empty()) return;
            auto final_url = common::url::parse(other->final_url);
            if (!final_url || page_like(links::extension(*final_url))) return;
            // An address such as "/get?id=5" looks like a page until it answers. It is offered
            // under its final address, credited to the page that linked to it, and a known length
            // spares it a probe.
            crawler.offer_file(links::normalize(*final_url), job.from, other->length);
        } else {
            auto& html = std::get<Html>(event.outcome);
            ++pages_explored;
            auto final_url = common::url::parse(html.final_url);
            if (!final_url) return;
            auto page = links::normalize(*final_url);
            // After a redirect the final address differs from the queued one; marking it keeps
            // later links to it from fetching the same page again.
            crawler.seen_pages().insert(page.href());
            // How many pages may still be started. on_links compares it with the whole queue, so
            // pages already waiting use up part of it.
            auto budget = pages_started < page_limit ? page_limit - pages_started : 0;
            crawler.on_links(job, page, html.links, budget);
        }
    }
};

}  // namespace

// Checks the start address, sets up the state, then loops: start jobs, report progress, end if
// nothing is running, otherwise wait for one event and handle it. A stop request ends it as
// Cancelled.
Task<std::expected<void, CrawlError>> run(http::Client client, http::HeaderMap headers, CrawlOptions options,
                                          std::shared_ptr<GrabObserver> observer, rt::CancelToken stop) {
    auto start_text = std::string(text::trim_white_space(options.start_url));
    auto start = common::url::parse(start_text);
    if (!start) {
        co_return std::unexpected(CrawlError{CrawlError::Kind::BadStartUrl,
                                             start_text + ": " + common::url::to_string(start.error())});
    }
    if ((start->scheme() != "http" && start->scheme() != "https") || !start->has_host() ||
        start->hostname().empty()) {
        co_return std::unexpected(CrawlError{CrawlError::Kind::BadStartUrl, start_text});
    }
    auto first = links::normalize(*start);
    // Stays null for a private start address, and then the client gets no checks and Crawler
    // allows private links from the outset.
    std::shared_ptr<Reach> reach;
    if (!is_private_host(first)) {
        reach = std::make_shared<Reach>();
        client = Reach::guard(reach, std::move(client));
    }
    // 0 becomes 1, as no page could start otherwise, and anything above 10 becomes 10.
    options.pages_at_once = std::clamp<std::uint32_t>(options.pages_at_once, 1, 10);
    auto page_limit = options.page_limit == 0 ? 500u : options.page_limit;
    // Read before the options are moved into the crawler below.
    auto at_once = options.pages_at_once;
    Run run{std::move(client), RunHeaders(std::move(headers), first),
            Crawler(std::move(options), first, observer), observer, reach};
    run.page_limit = page_limit;
    // Links back to the start page are common and would otherwise queue it a second time.
    run.crawler.seen_pages().insert(first.href());
    run.crawler.pages().push_back(PageJob{first, first, 0, 0, true});

    auto ex = co_await asio::this_coro::executor;
    auto inbox = std::make_shared<Inbox>(ex);
    // A child token lets the run drop its own jobs without cancelling the caller's token.
    auto dropped = stop.child();
    // Runs on every way out, so no job outlives the run unnoticed. The inbox is closed before the
    // cancel, so a job that completes because of it adds no event. Declared after the objects it
    // refers to, it is destroyed before them.
    struct Closing {
        Inbox& inbox;
        rt::CancelToken& dropped;
        ~Closing() {
            inbox.closed = true;
            dropped.cancel();
        }
    } closing{*inbox, dropped};
    auto cancelled = [] { return std::unexpected(CrawlError{CrawlError::Kind::Cancelled, {}}); };

    for (;;) {
        if (stop.cancelled()) co_return cancelled();
        auto& pages = run.crawler.pages();
        while (run.pages_in_flight < at_once && run.pages_started < run.page_limit && !pages.empty()) {
            auto next = std::move(pages.front());
            pages.pop_front();
            ++run.pages_started;
            ++run.pages_in_flight;
            run.current_url = next.url.href();
            // Worked out before the spawn moves the job away, since the headers depend on its
            // address.
            auto h = run.headers.to(&next.url);
            asio::co_spawn(ex, job(fetch_page(run.client, std::move(h), std::move(next)), dropped, inbox),
                           asio::detached);
        }
        auto& probes = run.crawler.probes();
        // Probes have an allowance of their own, so up to twice at_once jobs can run together, and
        // slow pages don't hold up the sizes.
        while (run.probes_in_flight < at_once && !probes.empty()) {
            auto next = std::move(probes.front());
            probes.pop_front();
            ++run.probes_in_flight;
            auto url = common::url::parse(next.url);
            auto h = run.headers.to(url ? &*url : nullptr);
            asio::co_spawn(ex, job(probe_size(run.client, std::move(h), std::move(next)), dropped, inbox),
                           asio::detached);
        }
        run.report(false);

        // Pages may still be queued here when the page limit is reached. With no job running and
        // no event waiting, nothing can add work any more.
        if (run.pages_in_flight == 0 && run.probes_in_flight == 0 && inbox->events.empty()) {
            // Failed pages don't fail the run; it fails when the start page did and nothing was
            // explored. The final report is sent on success alone.
            if (run.pages_explored > 0 || !run.start_failure) {
                run.report(true);
                co_return std::expected<void, CrawlError>{};
            }
            co_return std::unexpected(CrawlError{CrawlError::Kind::Http, *run.start_failure});
        }
        // The queue decides, not the signal: events that arrived while the last one was handled
        // are taken without waiting, and a wake with an empty queue waits again.
        while (inbox->events.empty()) {
            auto woke = co_await common::race(inbox->signal.wait(), stop.wait());
            if (woke.index() == 1 || stop.cancelled()) co_return cancelled();
        }
        // One event each turn, so the slot it frees is filled and progress is reported before the
        // next is handled.
        auto event = std::move(inbox->events.front());
        inbox->events.pop_front();
        if (auto* page = std::get_if<PageEvent>(&event)) {
            run.on_page(std::move(*page));
        } else {
            auto& size = std::get<SizeEvent>(event);
            --run.probes_in_flight;
            // May be none when the probe learned nothing; accept then lets the file through.
            size.file.size = size.size;
            run.crawler.accept(std::move(size.file));
        }
    }
}

Task<std::expected<void, CrawlError>> Crawl::run(http::Client client, http::HeaderMap headers,
                                                 CrawlOptions options, std::shared_ptr<GrabObserver> observer,
                                                 rt::CancelToken stop) {
    co_return co_await crawl::run(std::move(client), std::move(headers), std::move(options),
                                  std::move(observer), std::move(stop));
}

}  // namespace jorv::grabber::crawl
