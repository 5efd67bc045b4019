// Fetching the proxy auto-config script: a process-wide cache of texts, a local file, a small HTTP/1.1
// client for http addresses (one connection per request, closed after it; heads and body framing by
// core/net/http1), the engine's HTTP client on a thread of its own for https, and decoding the bytes
// into text.
//
// Lengths read from an answer are only ever compared with what remains of it, never added to a
// position, so no value a server sends can wrap an offset.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <asio/bind_cancellation_slot.hpp>

#include "common/async.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/net/http.hpp"
#include "core/net/http1.hpp"
#include "core/net/pac.hpp"

namespace jorv::core::pac {

namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<std::string, std::string>;

// Applies to every configured address, so a change to a local script file can also go unseen for
// up to ten minutes.
constexpr auto cache_lifetime = std::chrono::seconds(600);
constexpr std::size_t fetched_scripts_limit = 16;
// The 64 KiB above the script limit leaves room for the head and the chunk framing, so a script of
// full size still fits in the raw answer.
constexpr std::size_t max_response = max_script_size + 64 * 1024;
constexpr int redirects_allowed = 5;
constexpr auto plain_connect_timeout = std::chrono::seconds(10);
constexpr auto plain_io_timeout = std::chrono::seconds(15);
constexpr auto https_connect_timeout = std::chrono::seconds(10);
constexpr auto https_request_timeout = std::chrono::seconds(30);

// The whole of one fetch, whatever the server trickles; tests shorten it.
constexpr auto fetch_limit_default =
    std::chrono::duration_cast<std::chrono::milliseconds>(https_request_timeout).count();
// Atomic because the limit can be set from one thread while another starts a fetch. A fetch reads
// it once when it sets its deadline, so a change does not touch a fetch already running.
std::atomic<std::chrono::milliseconds::rep> fetch_limit_ms{fetch_limit_default};

std::chrono::milliseconds fetch_limit() {
    return std::chrono::milliseconds(fetch_limit_ms.load());
}

// Fetches in flight, so that a quit can end them instead of waiting for their time-outs.
struct InFlight {
    std::mutex mutex;
    std::set<std::function<void()>*> aborts;
};

// A function-local static is built on first use and its initialisation is thread-safe, so fetches
// on several threads can share it without any set-up call.
InFlight& in_flight() {
    static InFlight registry;
    return registry;
}

// Registers an abort action for the lifetime of one fetch.
class AbortRegistration {
  public:
    // Declare the object after everything its action touches. Locals die in reverse order, so the
    // action is then unregistered before the descriptors or event loop it uses are gone.
    explicit AbortRegistration(std::function<void()> abort) : abort_(std::move(abort)) {
        std::lock_guard lock(in_flight().mutex);
        in_flight().aborts.insert(&abort_);
    }
    // Taking the lock here makes the destructor wait while abort_fetches runs the actions, so an
    // action is not destroyed in the middle of its call.
    ~AbortRegistration() {
        std::lock_guard lock(in_flight().mutex);
        in_flight().aborts.erase(&abort_);
    }
    // The registry holds the address of abort_, so a copy would carry an action that was never
    // inserted.
    AbortRegistration(const AbortRegistration&) = delete;
    AbortRegistration& operator=(const AbortRegistration&) = delete;

  private:
    std::function<void()> abort_;
};

const char* const fetch_cancelled = "cancelled";

// Reads the whole string as a number or gives nothing: empty input, trailing characters as in
// "12x", and values too large for T all yield nullopt, never a partial or wrapped number.
template <class T>
std::optional<T> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keyed by the trimmed address as configured. The time stored with each text is when its fetch
// finished, and load_pac measures the entry's age from it.
struct ScriptCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<Clock::time_point, std::string>> entries;
};

ScriptCache& script_cache() {
    static ScriptCache cache;
    return cache;
}

// Guards hook_slot(). Readers take a copy under this lock and call the copy after releasing it, so
// a hook may itself set or read the hook.
std::mutex hook_mutex;
std::function<void(http::ClientBuilder&)>& hook_slot() {
    static std::function<void(http::ClientBuilder&)> hook;
    return hook;
}

// ---------------------------------------------------------------------------------------------
// Local files

Result read_local(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected("cannot read PAC file " + path + ": " + common::fs::error_text(errno));
    // Turns away an oversized file before any of it is read. The loop below checks again, because
    // this size is only a snapshot.
    if (static_cast<std::uint64_t>(st.st_size) > max_script_size)
        return std::unexpected(std::string("PAC file is too large"));
    common::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected("cannot read PAC file " + path + ": " + common::fs::error_text(errno));
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = common::fs::retry([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0)
            return std::unexpected("cannot read PAC file " + path + ": " + common::fs::error_text(errno));
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (static_cast<std::size_t>(n) > max_script_size - bytes.size())
            return std::unexpected(std::string("PAC file is too large"));
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    fd.reset();
    return decode_script(bytes);
}

// ---------------------------------------------------------------------------------------------
// The plain HTTP/1.1 fetch

using Socket = common::fs::Fd;

// Why a wait ended.
enum class Wait { Ready, TimedOut, Aborted, Failed };

// Waits until the socket is ready for `events`, the wake descriptor fires, or `limit` passes.
Wait wait_for(int socket, short events, int wake, Clock::time_point limit) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0) return Wait::TimedOut;
        pollfd p[2] = {{socket, events, 0}, {wake, POLLIN, 0}};
        // poll takes an int, so one sleep is capped at a minute; the loop then works out the
        // remaining time afresh and carries on.
        int rc = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 60'000)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return Wait::Failed;
        // The wake descriptor is looked at first, so a cancel wins even when the socket is ready
        // too. Nothing reads the descriptor back to zero, so once fired it also ends every later
        // wait of the same request.
        if (p[1].revents != 0) return Wait::Aborted;
        // Errors and hang-ups set revents as well and count as ready; the system call the caller
        // makes next then reports what happened.
        if (p[0].revents != 0) return Wait::Ready;
    }
}

// For Failed this reads errno as poll left it, so call it straight after wait_for, before anything
// else can overwrite errno.
std::string wait_error(Wait w) {
    if (w == Wait::Aborted) return fetch_cancelled;
    return common::fs::error_text(w == Wait::TimedOut ? ETIMEDOUT : errno);
}

// Connects with a time-out; the system's error text on failure.
std::expected<Socket, std::string> connect_to(const addrinfo& a, int wake, Clock::time_point deadline) {
    // Non-blocking from the start, so that connect returns at once and the waiting happens in
    // wait_for, where a cancel or the deadline can end it.
    Socket s(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    if (s.get() < 0) return std::unexpected(common::fs::error_text(errno));
    if (::connect(s.get(), a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(common::fs::error_text(errno));
        // Each address gets ten seconds at most, but never more than the whole fetch has left.
        // With the default limit of 30 seconds, three silent addresses use it all up and a fourth
        // times out at once.
        auto w = wait_for(s.get(), POLLOUT, wake, std::min(deadline, Clock::now() + plain_connect_timeout));
        if (w != Wait::Ready) return std::unexpected(wait_error(w));
        // Writable only means that the attempt has ended. Whether it succeeded is in SO_ERROR,
        // where zero means connected.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(common::fs::error_text(err));
    }
    return s;
}

constexpr std::string_view too_large = "PAC file is too large";

// The final head of an answer read up to the closed connection, and what follows it.
struct Answer {
    http1::ResponseHead head;
    std::string_view rest;
};

// Takes a non-const reference, so a temporary cannot be passed and leave `rest` dangling. An error
// and an answer without a complete final head are both reported as malformed.
std::expected<Answer, std::string> read_head(std::string& raw) {
    auto got = http1::final_head(raw, http1::whole_answer);
    if (!got) return std::unexpected("malformed HTTP response: " + got.error());
    if (!*got) return std::unexpected(std::string("malformed HTTP response"));
    return Answer{std::move((*got)->head), std::string_view(raw).substr((*got)->size)};
}

// The payload of the body `framing` gives, out of all that came after its head.
std::expected<std::string, std::string> payload(http1::Framing framing, std::string_view bytes) {
    http1::BodyReader reader(framing);
    std::string out;
    while (!reader.complete()) {
        auto step = reader.next(bytes);
        if (!step) return std::unexpected(std::string(http1::text(step.error())));
        if (step->consumed == 0) break;
        // The check keeps out.size() at or below the limit, so the subtraction cannot wrap. It
        // also comes before the append, so the text never grows past the limit.
        if (step->data.size() > max_script_size - out.size()) return std::unexpected(std::string(too_large));
        out.append(step->data);
        bytes.remove_prefix(step->consumed);
    }
    // Without a length or chunks, the closed connection marks the end of the body, so running out
    // of bytes is a normal finish here.
    if (reader.ends_at_close()) return out;
    if (framing.kind == http1::Framing::Kind::Chunked)
        return std::unexpected(std::string("truncated chunked body"));
    return std::unexpected(std::string("PAC download failed: the answer ended early"));
}

// The body the head frames. `capped`: reading stopped at the size limit, not at the close.
std::expected<std::string, std::string> read_body(const Answer& answer, bool capped) {
    auto framing = http1::body_framing(answer.head);
    if (!framing) return std::unexpected("malformed HTTP response: " + framing.error());
    // A length says at once whether the file fits, and whether all of it came.
    const bool length = framing->kind == http1::Framing::Kind::Length;
    // Decided from the declared length alone, so an oversized file is named as such even when only
    // part of it arrived.
    if (length && framing->length > max_script_size) return std::unexpected(std::string(too_large));
    auto body = payload(*framing, answer.rest);
    // A body cut off by the read limit would otherwise be reported as truncated. A declared length
    // has already passed the size check above, so its own error stands.
    if (!body && capped && !length) return std::unexpected(std::string(too_large));
    return body;
}

// Declared ahead because plain_get and fetch_url call each other: a redirect goes back through the
// scheme check and may move from http to https.
Result fetch_url(common::url::Url url, int redirects_left);

Result plain_get(const common::url::Url& url, int redirects_left) {
    // One limit for the whole answer: a server that trickles a byte now and then never trips the
    // per-read limit alone.
    const auto deadline = Clock::now() + fetch_limit();
    // An eventfd turns a cancel from another thread into something poll can see, next to the
    // socket.
    common::fs::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected("PAC download failed: " + common::fs::error_text(errno));
    // Registered after `wake` is made and so destroyed before it, which means the action never
    // writes to a closed descriptor number that something else may have reused. It captures the
    // number, not the owner.
    AbortRegistration registration([fd = wake.get()] {
        // An eventfd accepts only writes of eight bytes, hence the 64-bit value.
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });

    std::string host(url.hostname());
    if (host.empty()) return std::unexpected(std::string("PAC URL has no host"));
    std::uint16_t port = url.port().value_or(80);
    // getaddrinfo wants an IPv6 literal without brackets, "::1" rather than "[::1]". The bracketed
    // form stays in `host` for the Host header and the error texts.
    std::string bare = host;
    while (!bare.empty() && bare.front() == '[') bare.erase(0, 1);
    while (!bare.empty() && bare.back() == ']') bare.pop_back();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return std::unexpected("cannot resolve " + host + ": " + gai_strerror(rc));
    // Owns the whole result list, so every return below frees it. `found` stays usable as the
    // plain pointer to walk along.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    Socket conn;
    std::string last = "no address";
    // Tries the addresses in the resolver's order and stops at the first that connects. Only the
    // last failure is kept for the message.
    for (auto* a = found; a && conn.get() < 0; a = a->ai_next) {
        auto s = connect_to(*a, wake.get(), deadline);
        if (s)
            conn = std::move(*s);
        else
            last = s.error();
    }
    if (conn.get() < 0)
        return std::unexpected("cannot connect to " + host + ":" + std::to_string(port) + ": " + last);

    std::string target(url.pathname());
    // Only path and query go into the request line; a fragment is never sent to the server.
    if (auto q = url.query()) target += "?" + std::string(*q);
    std::string host_header = host;
    // The port is named only when the URL carries one; the fallback to 80 used for connecting does
    // not show up here.
    if (url.port()) host_header += ":" + std::to_string(*url.port());
    // "identity" asks for an uncompressed body, since nothing on this path decompresses. "close"
    // makes the server end the connection after the answer, which is what ends the read loop
    // below.
    auto request = http1::request_head("GET", target,
                                       {{"Host", host_header},
                                        {"User-Agent", "Jorv"},
                                        {"Accept", "*/*"},
                                        {"Accept-Encoding", "identity"},
                                        {"Connection", "close"}});
    if (!request) return std::unexpected(std::string("cannot request the script's address"));
    std::string_view out(*request);
    while (!out.empty()) {
        // MSG_NOSIGNAL makes a peer that has closed show up as an error return; without it the
        // process would get SIGPIPE. A send may take only part of the data, so the loop drops what
        // was accepted and repeats.
        ssize_t n =
            common::fs::retry([&] { return ::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto w = wait_for(conn.get(), POLLOUT, wake.get(),
                              std::min(deadline, Clock::now() + plain_io_timeout));
            if (w != Wait::Ready) return std::unexpected("PAC request failed: " + wait_error(w));
            continue;
        }
        if (n < 0) return std::unexpected("PAC request failed: " + common::fs::error_text(errno));
        out.remove_prefix(static_cast<std::size_t>(n));
    }

    std::string raw;
    char buf[65536];
    while (raw.size() < max_response) {
        // Never asks for more than still fits, so `raw` stops at exactly max_response at most.
        std::size_t room = std::min(sizeof buf, max_response - raw.size());
        // The per-read limit restarts with each read, while the deadline does not move.
        auto w =
            wait_for(conn.get(), POLLIN, wake.get(), std::min(deadline, Clock::now() + plain_io_timeout));
        if (w != Wait::Ready) return std::unexpected("PAC download failed: " + wait_error(w));
        ssize_t n = common::fs::retry([&] { return ::recv(conn.get(), buf, room, 0); });
        // Readiness can turn out to be stale, so this goes back to waiting and does not fail the
        // download.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return std::unexpected("PAC download failed: " + common::fs::error_text(errno));
        if (n == 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    // Reading stopped at the limit rather than at the close: whatever is missing, the file is too large.
    const bool capped = raw.size() >= max_response;
    conn.reset();

    // `answer` looks into `raw`, which must not be changed from here on.
    auto answer = read_head(raw);
    if (!answer) return std::unexpected(answer.error());
    const auto& head = answer->head;

    if (head.status >= 300 && head.status <= 399) {
        auto location = head.field("Location");
        if (!location) return std::unexpected(std::string("redirect without Location"));
        // Starting from five, five redirects are followed: the fifth is taken with one left and
        // passes on zero, and a sixth fails here.
        if (redirects_left <= 0) return std::unexpected(std::string("too many redirects"));
        auto next = common::url::parse(*location, url);
        if (!next) return std::unexpected("bad redirect: " + common::url::to_string(next.error()));
        return fetch_url(std::move(*next), redirects_left - 1);
    }
    if (head.status != 200) return std::unexpected("PAC server answered HTTP " + std::to_string(head.status));
    auto body = read_body(*answer, capped);
    if (!body) return std::unexpected(body.error());
    return decode_script(*body);
}

// ---------------------------------------------------------------------------------------------
// The https fetch, on a thread of its own with its own event loop

common::Task<Result> https_request(std::string url) {
    http::init_tls();
    http::ClientBuilder builder;
    builder.connect_timeout(https_connect_timeout);
    builder.redirect_rule([](const http::RedirectAttempt& a) -> std::expected<void, Failure> {
        if (a.previous.size() > static_cast<std::size_t>(redirects_allowed))
            return std::unexpected(Failure(FailureKind::TooManyRedirects, "too many redirects"));
        return {};
    });
    // Runs after the settings above, so a hook can replace any of them before the client is built.
    if (auto hook = FetchHooks::builder_hook()) hook(builder);
    auto client = builder.build();
    if (!client) co_return std::unexpected(client.error());

    // The lambda captures nothing and takes its data by value. Coroutine parameters are kept in
    // the coroutine's own frame, whereas captures would live only as long as the lambda object.
    auto work = [](http::Client c, std::string u) -> common::Task<Result> {
        auto failed = [](const http::ClientError& e) {
            std::string text = e.message;
            // Appends the chain of causes after the main message, so the text ends with the
            // innermost one listed.
            for (const auto& cause : e.causes) text += ": " + cause;
            return std::unexpected("PAC download failed: " + text);
        };
        http::Request req;
        req.url = std::move(u);
        req.headers.set("User-Agent", "Jorv");
        auto resp = co_await c.execute(std::move(req));
        if (!resp) co_return failed(resp.error());
        if (resp->status() < 200 || resp->status() > 299)
            co_return std::unexpected("PAC server answered HTTP " + std::to_string(resp->status()));
        // An early way out only. A missing or unreadable length is ignored, because the loop below
        // counts the bytes that really arrive.
        if (const std::string* cl = resp->header("Content-Length"))
            if (auto n = decimal<std::uint64_t>(common::text::trim(*cl)); n && *n > max_script_size)
                co_return std::unexpected(std::string("PAC file is too large"));
        std::string bytes;
        for (;;) {
            auto piece = co_await resp->next();
            if (!piece) co_return failed(piece.error());
            // An empty optional marks the end of the body, as opposed to an error, which is
            // handled just above.
            if (!*piece) break;
            const auto& chunk = **piece;
            if (chunk.size() > max_script_size - bytes.size())
                co_return std::unexpected(std::string("PAC file is too large"));
            bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        }
        co_return decode_script(bytes);
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, fetch_limit());
    auto task = work(*client, std::move(url));
    // Whichever finishes first decides the outcome. Index 1 is the timer, so the whole exchange,
    // redirects and body included, falls under the one fetch limit.
    auto raced = co_await common::race(std::move(task), timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1)
        co_return std::unexpected(std::string("PAC download failed: operation timed out"));
    co_return std::get<0>(std::move(raced));
}

// Blocks the caller until the fetch thread has finished. The thread uses this function's locals by
// reference, which holds only because it is joined before any of them goes away.
Result https_get(const std::string& url) {
    std::optional<Result> result;
    std::atomic<bool> aborted{false};
    asio::io_context io(1);
    // Cancelled through the coroutine, so the client removes its transfer before the loop ends.
    asio::cancellation_signal cancel;
    AbortRegistration registration([&] {
        aborted = true;
        // A cancellation signal may not be used from several threads at once, so the emit is
        // posted to the loop and runs on the thread that runs the coroutine. The flag is set
        // first, so the result is later read as a cancel.
        asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    });
    std::thread thread;
    try {
        thread = std::thread([&] {
            pthread_setname_np(pthread_self(), "jorv-pac-fetch");
            try {
                auto request = https_request(url);
                asio::co_spawn(
                    io, std::move(request),
                    asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result r) {
                        // A coroutine that ended by exception, as a cancelled one may, leaves
                        // `result` empty, and the code after the join works out which message
                        // fits.
                        if (!e) result = std::move(r);
                    }));
                io.run();
            } catch (...) {
                // Reported as panicked below.
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.code().message()));
    }
    // The join also orders memory: what the thread wrote to `result` is visible here without a
    // lock.
    thread.join();
    // A finished result wins over a cancel that arrived too late to stop it.
    if (result) return std::move(*result);
    if (aborted) return std::unexpected(std::string("PAC download failed: ") + fetch_cancelled);
    return std::unexpected(std::string("PAC download thread panicked"));
}

Result fetch_url(common::url::Url url, int redirects_left) {
    if (url.scheme() == "https") return https_get(std::string(url.href_without_fragment()));
    // fetch_text passes on only http and https, so another scheme gets here by way of a redirect.
    // Refusing it means a server cannot point the fetch at a local file.
    if (url.scheme() != "http")
        return std::unexpected("unsupported PAC URL scheme " + std::string(url.scheme()));
    return plain_get(url, redirects_left);
}

Result fetch_text(const std::string& address) {
    // The lower-cased copy serves only to recognise the prefix. The original address is what gets
    // parsed, since paths are case-sensitive.
    std::string lower = common::text::ascii_lower(address);
    if (lower.starts_with("http://") || lower.starts_with("https://")) {
        auto url = common::url::parse(address);
        if (!url) return std::unexpected("invalid PAC URL: " + common::url::to_string(url.error()));
        return fetch_url(std::move(*url), redirects_allowed);
    }
    if (lower.starts_with("file://")) {
        auto url = common::url::parse(address);
        if (!url) return std::unexpected("invalid PAC URL: " + common::url::to_string(url.error()));
        auto host = url->hostname();
        if ((host.empty() || host == "localhost") && url->pathname().starts_with("/"))
            return read_local(common::url::percent_decode(url->pathname()));
        return std::unexpected("invalid PAC file URL: " + http::redact_address(address));
    }
    // Everything else counts as a plain path, so an address with some other scheme fails as an
    // unreadable file.
    return read_local(address);
}

}  // namespace

std::function<void(http::ClientBuilder&)> FetchHooks::builder_hook() {
    std::lock_guard lock(hook_mutex);
    return hook_slot();
}

void FetchHooks::set_builder_hook(std::function<void(http::ClientBuilder&)> hook) {
    std::lock_guard lock(hook_mutex);
    hook_slot() = std::move(hook);
}

void FetchHooks::set_fetch_limit(std::chrono::milliseconds limit) {
    fetch_limit_ms = limit.count();
}

// Runs the actions with the registry locked, so none can disappear meanwhile. An action must
// therefore be quick and must not create or destroy an AbortRegistration, which would deadlock on
// the same mutex.
void abort_fetches() {
    std::lock_guard lock(in_flight().mutex);
    for (auto* abort : in_flight().aborts) (*abort)();
}

// The cache is not locked during the fetch, so a slow server does not hold up callers with other
// addresses. Two callers may then fetch the same script at once, and the later one overwrites the
// entry.
Result load_pac(std::string_view configured) {
    std::string address(common::text::trim_white_space(configured));
    if (address.empty()) return std::unexpected(std::string("no PAC URL configured"));
    auto& cache = script_cache();
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(address);
        if (it != cache.entries.end() && Clock::now() - it->second.first < cache_lifetime)
            return it->second.second;
    }
    auto text = fetch_text(address);
    // Failures are not cached, so the next call tries again at once.
    if (!text) return text;
    std::lock_guard lock(cache.mutex);
    // Makes room by dropping everything instead of picking the oldest entry; the cost is only that
    // those scripts are fetched again.
    if (cache.entries.size() > fetched_scripts_limit) cache.entries.clear();
    cache.entries.insert_or_assign(address, std::pair{Clock::now(), *text});
    return text;
}

// Runs a bare chunked body through the same reader and limits as a download, without a head or a
// connection.
std::expected<std::string, std::string> dechunk(std::string_view body) {
    return payload(http1::Framing{http1::Framing::Kind::Chunked, 0}, body);
}

std::string decode_script(std::string_view bytes) {
    namespace enc = common::encoding;
    // The UTF-8 mark is dropped first so that it does not end up as a stray character at the start
    // of the script.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // The order matters. Nearly any bytes can be read as windows-1252, so the strict UTF-8 test
    // goes first. UTF-16 marks contain 0xFF and 0xFE, which valid UTF-8 never has, so such text
    // still reaches the mark check.
    if (common::utf8::valid(bytes)) return std::string(bytes);
    if (auto bom = enc::sniff_bom(bytes)) return enc::decode(bytes, bom->encoding);
    // The last resort for old single-byte files: a lone 0xE9 is not valid UTF-8 and becomes "é"
    // here.
    return enc::decode_without_bom(bytes, "windows-1252");
}

}  // namespace jorv::core::pac
