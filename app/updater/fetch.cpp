/*
 * Fetches a body over HTTPS and blocks the calling thread until it has arrived, in a string or in
 * a file descriptor. Both public functions wrap their destination in a sink and hand it to run(),
 * which checks the address, prepares the client and drives its own io_context. There transfer()
 * feeds the body to the sink piece by piece while watch() keeps the time and asks `go_on`; the
 * first of the two to finish supplies the result. Failures come back as text.
 */
#include "app/updater/fetch.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/async.hpp"
#include "common/fs.hpp"
#include "core/net/http.hpp"
#include "core/services.hpp"

namespace jorv::app::updater {
namespace {

using namespace std::chrono_literals;
using common::Task;
using Outcome = std::expected<std::uint64_t, std::string>;
// Takes one piece of the body with the bytes so far and the announced size; a text is the failure.
using PieceSink = std::function<std::optional<std::string>(
    const std::byte* data, std::size_t size, std::uint64_t received, std::optional<std::uint64_t> total)>;

// Used both by watch() and by the sink of fetch_to_fd(), so a caller sees the same text whichever
// callback asked for the stop.
constexpr std::string_view kStopped = "stopped";

// Takes the place of a null Network::secrets, so that run() can pass on a reference in either
// case.
class NoSecrets : public core::SecretLookup {
  public:
    std::optional<std::string> secret(std::string_view) const override { return std::nullopt; }
};

// The service client's own rule lets a redirect reach a loopback address over plain http; an update
// never leaves HTTPS.
std::expected<void, core::Failure> https_only(const core::http::RedirectAttempt& attempt) {
    return core::http::keeps_to_https(attempt, core::http::PlainHop::Refused);
}

// `client` and `url` are taken by value and live in the coroutine's frame. `sink` is a reference
// and must outlive the transfer, which holds because the callers wait inside run().
Task<Outcome> transfer(core::http::Client client, std::string url, std::uint64_t cap, const PieceSink& sink) {
    core::http::Request req;
    req.url = std::move(url);
    req.headers.set("User-Agent", "Jorv updater");
    auto answer = co_await client.execute(std::move(req));
    if (!answer) co_return std::unexpected(answer.error().text());
    auto status = answer->status();
    if (status < 200 || status > 299)
        co_return std::unexpected("the update server answered " + std::to_string(status));
    auto total = core::http::ResponseMeta::from_response(*answer).content_length;
    // An announced size over the cap fails before any of the body is read. The size may be absent,
    // so the loop below counts for itself.
    if (total && *total > cap) co_return std::unexpected(std::string("the update is larger than allowed"));
    std::uint64_t received = 0;
    for (;;) {
        auto piece = co_await answer->next();
        if (!piece) co_return std::unexpected(piece.error().text());
        if (!*piece) co_return received;
        received += (*piece)->size();
        // Checked before the sink sees the piece: with a cap of 100 and 90 bytes received, a piece
        // of 20 makes 110 and is not delivered. Exactly 100 passes.
        if (received > cap) co_return std::unexpected(std::string("the update is larger than allowed"));
        if (auto failed = sink((*piece)->data(), (*piece)->size(), received, total))
            co_return std::unexpected(std::move(*failed));
    }
}

// Ends the request when `go_on` says so (asked about once a second, also while nothing arrives) or when
// the whole request ran out of time.
Task<std::string> watch(std::function<bool()> go_on, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto wait = std::chrono::steady_clock::duration(1s);
        // Shortens the last wait so that it ends at the deadline: a limit of 2.5 s gives waits of
        // about 1, 1 and 0.5 s. With a zero limit the waits stay at one second and no deadline
        // applies.
        if (limit.count() > 0) wait = std::min(wait, end - std::chrono::steady_clock::now());
        asio::steady_timer timer(ex, wait);
        co_await timer.async_wait(asio::use_awaitable);
        // Asked before the deadline is tested, so a stop that falls on the final tick is reported
        // as a stop, not as a timeout.
        if (go_on && !go_on()) co_return std::string(kStopped);
        if (limit.count() > 0 && std::chrono::steady_clock::now() >= end)
            co_return std::string("operation timed out");
    }
}

Outcome run(const Network& network, const std::string& url, const FetchLimits& limits, const PieceSink& sink,
            std::function<bool()> go_on) {
    auto address = core::http::parse_address(url);
    // Covers the first address only; the redirect check installed below covers the hops after it.
    if (!address || address->scheme != "https")
        return std::unexpected(std::string("the update address is not an https address"));
    core::http::init_tls();
    NoSecrets none;
    const core::SecretLookup& secrets = network.secrets ? *network.secrets : none;
    // A zero timeout lifts the limit on the whole request, but connecting still gets one of its
    // own.
    auto connect = limits.timeout.count() > 0 ? limits.timeout : core::services::scaled(30s);
    auto client = core::http::service_client(network.proxy, secrets, connect, true);
    if (!client) return std::unexpected(client.error());
    auto guarded = client->with_redirect_check(&https_only);

    // Stands if the coroutine ends by an exception, since asio::detached discards it and nothing
    // is assigned.
    Outcome result = std::unexpected(std::string("the request ended without an answer"));
    try {
        asio::io_context io(1);
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                // Index 0 is the transfer's own outcome, success or failure; index 1 is the text
                // watch() ended with, which is a failure in either case.
                auto raced = co_await common::race(transfer(guarded, address->href, limits.max_bytes, sink),
                                                   watch(std::move(go_on), limits.timeout));
                if (raced.index() == 0)
                    result = std::move(std::get<0>(raced));
                else
                    result = std::unexpected(std::move(std::get<1>(raced)));
            },
            asio::detached);
        // Runs the coroutine on this thread until no work is left, which is what makes the
        // captures by reference valid. The sink runs here as well, so watch() cannot tick while a
        // write blocks.
        io.run();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return result;
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const Network& network, const std::string& url,
                                                   const FetchLimits& limits) {
    std::string body;
    // Memory use is bounded by max_bytes, as transfer() checks the cap before calling this. On
    // failure the partial body is dropped.
    auto sink = [&body](const std::byte* p, std::size_t n, std::uint64_t,
                        std::optional<std::uint64_t>) -> std::optional<std::string> {
        body.append(reinterpret_cast<const char*>(p), n);
        return std::nullopt;
    };
    if (auto r = run(network, url, limits, sink, {}); !r) return std::unexpected(r.error());
    return body;
}

std::expected<std::uint64_t, std::string> fetch_to_fd(const Network& network, const std::string& url, int fd,
                                                      const FetchLimits& limits, ChunkSink on_chunk,
                                                      std::function<bool()> go_on) {
    auto sink = [&](const std::byte* p, std::size_t n, std::uint64_t received,
                    std::optional<std::uint64_t> total) -> std::optional<std::string> {
        while (n > 0) {
            // write() may take less than it was given: of 4096 bytes it may accept 1000, and the
            // loop goes on with the other 3096. An interrupted call is repeated with nothing
            // advanced.
            auto w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            // A return of 0 sets no errno, so EIO stands in for it; counting it as progress would
            // loop forever.
            if (w <= 0) return "cannot keep the update: " + common::fs::error_text(w < 0 ? errno : EIO);
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        // Called after the whole piece is written, so the count reported covers bytes already
        // handed to `fd`. After a stop or a failure they stay there, and `fd` is left open.
        if (on_chunk && !on_chunk(received, total)) return std::string(kStopped);
        return std::nullopt;
    };
    return run(network, url, limits, sink, std::move(go_on));
}

}  // namespace jorv::app::updater
