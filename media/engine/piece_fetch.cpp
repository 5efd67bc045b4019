// One piece fetched into its part file, renamed to its ".seg" file when whole, and tried again on a
// failure by the retry loop the segmented engine runs too, with the stream engine's own back-off.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "common/fmt.hpp"
#include "common/fs.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/part_file.hpp"
#include "core/retry.hpp"
#include "media/engine/parts.hpp"
#include "media/util.hpp"

namespace jorv::media::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::rt::CancelToken;

namespace {

constexpr auto kRequestLimit = 30s;
constexpr auto kChunkLimit = 30s;
constexpr std::size_t kWriteBuffer = 256 * 1024;
// 0.5, 1, 2, 4, 8, 10, 10 … s before the time scale.
constexpr core::retry::Backoff kPieceBackoff{500ms, core::retry::Backoff::Growth::Doubling, 6, 10s};

// Ends with 1 when the limit passed, 2 when the token fired.
Task<int> deadline(std::chrono::nanoseconds limit, const CancelToken& cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto which = co_await common::race(timer.async_wait(common::use_tuple), cancel.wait());
    co_return which.index() == 0 ? 1 : 2;
}

struct AttemptError {
    core::Failure failure;
    bool cancelled = false;
    bool final = false;  // no further attempt can mend it

    static AttemptError words(std::string text) { return {core::Failure::words(std::move(text))}; }
    static AttemptError cancel() { return {core::Failure::words("cancelled"), true}; }
    // A full disk or a refused write: trying the piece again writes into the same folder.
    static AttemptError write(const core::Failure& seen) {
        return {seen.retold("write: " + seen.text), false, seen.has_kind()};
    }
};

core::http::Request request_for(const Piece& piece, const Ctx& ctx) {
    core::http::Request request;
    request.url = piece.url.href();
    request.headers = util::headers_for(ctx.headers, ctx.stream_url, piece.url);
    if (piece.range) {
        request.headers.set("Range", piece.range->end
                                         ? fmt::format("bytes={}-{}", piece.range->start, *piece.range->end)
                                         : fmt::format("bytes={}-", piece.range->start));
    }
    return request;
}

// What of the answer's body is the piece, and how long the piece should be.
struct Cut {
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> cap;
    std::optional<std::uint64_t> expected;
};

Cut cut_of(const Piece& piece, const core::http::ResponseMeta& head) {
    Cut cut;
    if (!piece.range) {
        cut.expected = head.content_length;
        return cut;
    }
    if (piece.range->end) cut.expected = *piece.range->end - piece.range->start + 1;
    // A server that ignored the range sends the whole resource: the piece is cut out of it.
    if (head.status != 206) {
        cut.skip = piece.range->start;
        cut.cap = cut.expected;
    }
    return cut;
}

// A 206 that is not the piece's range is refused before a byte of it is written, by the verdict the
// segmented engine's connections follow. The second such answer from one server ends the download: none
// of its ranges can be trusted then, and cutting every piece out of its whole answer would fetch the
// resource over again for each piece.
std::optional<AttemptError> misplaced(const Piece& piece, const core::http::ResponseMeta& head, Ctx& ctx) {
    if (!piece.range || head.status != 206) return std::nullopt;
    auto wrong = core::http_source::off_range(head, piece.range->start);
    if (!wrong) return std::nullopt;
    if (!ctx.trust_of(piece.url).misplaced()) return AttemptError::words(std::move(*wrong));
    return AttemptError{
        core::Failure::words(*wrong + " (twice from this server: its byte ranges cannot be trusted)"), false,
        true};
}

// The part file behind its write buffer, written by the segmented engine's writer.
class PartFile {
  public:
    explicit PartFile(const fs::path& path) : file_(core::engine::FilePart::open(path, std::nullopt, true)) {}
    const core::Failure* open_error() const { return file_ ? nullptr : &file_.error(); }

    std::optional<core::Failure> add(const char* data, std::size_t n) {
        if (buffer_.capacity() < kWriteBuffer) buffer_.reserve(kWriteBuffer);
        buffer_.append(data, n);
        return buffer_.size() >= kWriteBuffer ? flush() : std::nullopt;
    }

    std::optional<core::Failure> close() {
        if (auto e = flush()) return e;
        if (auto closed = (*file_)->close(); !closed) return closed.error();
        return std::nullopt;
    }

  private:
    std::optional<core::Failure> flush() {
        auto bytes = std::as_bytes(std::span(buffer_.data(), buffer_.size()));
        if (auto w = (*file_)->write_at(written_, bytes); !w) return w.error();
        written_ += buffer_.size();
        buffer_.clear();
        return std::nullopt;
    }

    std::expected<std::shared_ptr<core::engine::FilePart>, core::Failure> file_;
    std::uint64_t written_ = 0;
    std::string buffer_;
};

// The body taken chunk by chunk under the chunk limit and the download's throttle; the piece's bytes
// written so far.
Task<std::expected<std::uint64_t, AttemptError>> receive(core::http::Response& response, Cut cut,
                                                         PartFile& file, Ctx& ctx, std::uint64_t& got) {
    std::uint64_t written = 0;
    for (;;) {
        auto next = co_await common::race(response.next(), deadline(scaled(kChunkLimit), ctx.cancel));
        if (next.index() == 1) {
            if (std::get<1>(next) == 2) co_return std::unexpected(AttemptError::cancel());
            co_return std::unexpected(
                AttemptError{core::Failure(core::FailureKind::TimedOut, "no data for 30 s")});
        }
        auto& chunk = std::get<0>(next);
        if (!chunk) {
            const auto& e = chunk.error();
            co_return std::unexpected(AttemptError{core::Failure(e.failure, e.text(), e.values)});
        }
        if (!*chunk) co_return written;
        const char* data = reinterpret_cast<const char*>((*chunk)->data());
        std::uint64_t n = (*chunk)->size();
        auto s = std::min(cut.skip, n);
        cut.skip -= s;
        data += s;
        n -= s;
        if (cut.cap) n = std::min(n, *cut.cap - written);
        if (n == 0) {
            if (cut.cap && written == *cut.cap) co_return written;
            continue;
        }
        auto waited = co_await common::race(ctx.observer->throttle(n), ctx.cancel.wait());
        if (waited.index() == 1) co_return std::unexpected(AttemptError::cancel());
        if (auto e = file.add(data, n)) co_return std::unexpected(AttemptError::write(*e));
        written += n;
        got += n;
        ctx.progress->bytes += n;
        ctx.progress->emit(false);
    }
}

// A status outside 200–299: a 429 or 503 with Retry-After pauses the whole plan.
AttemptError refused(const core::http::Response& response, Ctx& ctx) {
    auto status = response.status();
    if (status == 429 || status == 503) {
        if (auto wait = core::http::ResponseMeta::from_response(response).retry_after)
            ctx.pause.pause_for(scaled(*wait));
    }
    return AttemptError{core::Failure(core::http_status_kind(status), fmt::format("HTTP {}", status),
                                      {{"code", std::to_string(status)}})};
}

Task<std::expected<void, AttemptError>> attempt(const Item& item, Ctx& ctx, std::uint64_t& got) {
    auto answered = co_await common::race(ctx.client.execute(request_for(*item.piece, ctx)),
                                          deadline(scaled(kRequestLimit), ctx.cancel));
    if (answered.index() == 1) {
        if (std::get<1>(answered) == 2) co_return std::unexpected(AttemptError::cancel());
        co_return std::unexpected(
            AttemptError{core::Failure(core::FailureKind::TimedOut, "request timed out")});
    }
    auto& result = std::get<0>(answered);
    if (!result) {
        const auto& e = result.error();
        co_return std::unexpected(AttemptError{core::Failure(e.failure, e.text(), e.values)});
    }
    auto& response = *result;
    if (response.status() < 200 || response.status() > 299) co_return std::unexpected(refused(response, ctx));
    auto head = core::http::ResponseMeta::from_response(response);
    if (auto wrong = misplaced(*item.piece, head, ctx)) co_return std::unexpected(std::move(*wrong));
    auto cut = cut_of(*item.piece, head);
    const auto part = item.file(ctx.work, "part");
    PartFile file(part);
    if (auto e = file.open_error()) co_return std::unexpected(AttemptError::write(*e));
    auto written = co_await receive(response, cut, file, ctx, got);
    if (!written) co_return std::unexpected(written.error());
    if (auto e = file.close()) co_return std::unexpected(AttemptError::write(*e));
    if (cut.expected && *written != *cut.expected)
        co_return std::unexpected(
            AttemptError::words(fmt::format("incomplete: got {} of {} bytes", *written, *cut.expected)));
    std::error_code ec;
    fs::rename(part, item.file(ctx.work, "seg"), ec);
    if (ec) co_return std::unexpected(AttemptError::words("rename: " + ec.message()));
    co_return std::expected<void, AttemptError>{};
}

// One attempt with the progress account kept: its bytes stay counted only when it succeeds.
Task<std::expected<void, AttemptError>> counted_attempt(const Item& item, Ctx& ctx) {
    ++ctx.progress->in_flight;
    std::uint64_t got = 0;
    auto result = co_await attempt(item, ctx, got);
    // The last piece under way is reported at once: a wait to retry shows only once nothing is fetched.
    const bool idle = --ctx.progress->in_flight == 0;
    if (result) {
        ++ctx.progress->done;
        ctx.progress->done_bytes += got;
        ctx.progress->emit(idle);
        co_return result;
    }
    ctx.progress->bytes -= got;
    std::error_code ec;
    fs::remove(item.file(ctx.work, "part"), ec);
    co_return result;
}

// The attempt, after the plan's pause when a server asked for one, as the retry loop sees it.
Task<std::expected<void, core::retry::Setback>> paused_attempt(const Item& item, Ctx& ctx) {
    using Kind = core::retry::Setback::Kind;
    if (auto left = ctx.pause.paused())
        if (!co_await core::retry::sleep_or_cancel(*left, ctx.cancel))
            co_return std::unexpected(
                core::retry::Setback{core::Failure::words("cancelled"), Kind::Cancelled});
    auto result = co_await counted_attempt(item, ctx);
    if (result) co_return std::expected<void, core::retry::Setback>{};
    auto& error = result.error();
    auto kind = error.cancelled ? Kind::Cancelled : error.final ? Kind::Final : Kind::Retryable;
    // The plan's pause only lengthens this piece's own back-off.
    co_return std::unexpected(core::retry::Setback{std::move(error.failure), kind, ctx.pause.paused()});
}

// A wait told in the log and, while nothing else is fetched, in the status as the segmented engine
// tells a connection's.
core::retry::Tell told_waits(const Item& item, Ctx& ctx) {
    auto waiting = [&item, &ctx](const core::retry::Wait& wait) {
        auto seconds = fmt::format("{:.1f}", wait.told.count());
        ctx.observer->log(
            fmt::format("Segment {} failed: {} \u2014 retrying in {} s ({}/{})", item.number,
                        wait.reason.text, seconds, wait.attempt, ctx.attempts),
            core::say_failure(
                "Segment {number} failed: {error} \u2014 retrying in {seconds} s ({attempt}/{max})",
                wait.reason,
                {{"number", std::to_string(item.number)},
                 {"seconds", seconds},
                 {"attempt", std::to_string(wait.attempt)},
                 {"max", std::to_string(ctx.attempts)}}));
        ctx.progress->set_waiting(item.number, wait.status());
    };
    auto waited = [&item, &ctx] { ctx.progress->set_waiting(item.number, std::nullopt); };
    return {waiting, waited};
}

}  // namespace

Task<std::expected<void, MediaError>> fetch_with_retry(Item item, std::shared_ptr<Ctx> ctx) {
    core::retry::Rule rule{ctx->attempts - 1, kPieceBackoff, core::retry::Rule::Asked::Lengthens,
                           time_scale(), core::retry::Rule::Round::Up};
    core::retry::Loop loop(rule, ctx->cancel);
    auto done =
        co_await loop.run([&item, &ctx] { return paused_attempt(item, *ctx); }, told_waits(item, *ctx));
    if (done) co_return std::expected<void, MediaError>{};
    const auto& stop = done.error();
    if (stop.kind == core::retry::Stop::Kind::Cancelled) co_return std::unexpected(MediaError::cancelled());
    auto number = std::to_string(item.number);
    if (stop.kind == core::retry::Stop::Kind::Final)
        ctx->observer->log(
            fmt::format("Segment {} failed: {}", item.number, stop.reason.text),
            core::say_failure("Segment {number} failed: {error}", stop.reason, {{"number", number}}));
    else
        ctx->observer->log(
            fmt::format("Segment {} failed: {} (giving up after {} attempts)", item.number, stop.reason.text,
                        stop.failures),
            core::say_failure("Segment {number} failed: {error} (giving up after {attempts} attempts)",
                              stop.reason,
                              {{"number", number}, {"attempts", std::to_string(stop.failures)}}));
    co_return std::unexpected(MediaError::http(fmt::format("segment {} ({}): {}", item.number,
                                                           item.piece->url.href(), stop.reason.text))
                                  .with_kind(stop.reason.kind, stop.reason.values));
}

}  // namespace jorv::media::engine
