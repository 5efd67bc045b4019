// One connection of a segmented download: takes a segment, requests its bytes, paces them, writes
// them into the part file and moves on until no work is left.

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <utility>

#include "core/engine/engine_ctl.hpp"

namespace jorv::core::engine {
namespace {

using Ended = Racer::Ended;

// The most a connection is charged to a limiter at once.
constexpr std::uint64_t kChargeStep = 65'536;

std::int64_t whole_seconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What a read that brought no piece failed with.
template <class R>
FetchError read_error(R& r) {
    if (r.ended == Ended::Timeout)
        return FetchError::transient(
            Failure(FailureKind::TimedOut, "connection timed out (no data received)"));
    return std::move(r.value->error());
}

bool unpaced(const Ctl& c) {
    return c.host->limiter().unlimited() && c.live->limiter.unlimited();
}

// Writes a body's bytes into its segment on the network thread, from the network's own buffer, while
// no speed limit applies, and counts them for the run's meters and the data quota there. The worker sleeps
// meanwhile: it hears of the bytes when it wakes for something else, and its time limit counts from the
// last of them. Whatever the sink cannot do (a limit, the segment's end, a failed write) it leaves to the
// worker, which gets those bytes the ordinary way and meets the same condition there.
class SegmentSink : public BodySink {
  public:
    SegmentSink(std::shared_ptr<Ctl> ctl, std::uint32_t conn, std::uint32_t seg)
        : ctl_(std::move(ctl)), conn_(conn), seg_(seg) {}

    Taken take(std::span<const std::byte> data) noexcept override {
        if (!unpaced(*ctl_)) return {0, true};
        try {
            auto w = ctl_->write_counted(seg_, data);
            if (!w) return {0, true};
            return note(*w);
        } catch (...) {
            return {0, true};
        }
    }
    Taken take_spliced(int pipe_fd, std::size_t available) noexcept override {
        if (!unpaced(*ctl_)) return {0, true};
        try {
            auto w = ctl_->write_piped(seg_, pipe_fd, available);
            if (!w) return {0, true};
            if (w->refused) return {0, true, true};
            return note(*w);
        } catch (...) {
            return {0, true};
        }
    }
    bool keeps_account() const noexcept override { return true; }
    // The bytes written since the last call.
    std::uint64_t take_written() { return written_.exchange(0, std::memory_order_relaxed); }
    bool ended() const { return ended_.load(std::memory_order_relaxed); }
    // When the sink last wrote bytes; the clock's epoch before it wrote any.
    Instant last_written() const { return Instant(Clock::duration(last_.load(std::memory_order_relaxed))); }

  private:
    Taken note(const Ctl::Wrote& w) {
        if (w.bytes > 0) {
            auto now = Clock::now();
            ctl_->note_data(conn_, now);
            ctl_->host->count_bytes(w.bytes);
            last_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        }
        written_.fetch_add(w.bytes, std::memory_order_relaxed);
        if (w.ended) ended_.store(true, std::memory_order_relaxed);
        // Past the segment's end the worker drops the body: what follows need not be gathered for it.
        return {.bytes = static_cast<std::size_t>(w.bytes), .stop = w.ended, .rest_unwanted = w.ended};
    }

    std::shared_ptr<Ctl> ctl_;
    std::uint32_t conn_;
    std::uint32_t seg_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> ended_{false};
    std::atomic<Clock::rep> last_{0};
};

class Worker {
  public:
    Worker(std::shared_ptr<Ctl> ctl, std::uint32_t n, std::uint32_t seg, std::unique_ptr<Body> body,
           asio::any_io_executor ex)
        : ctl_(std::move(ctl)),
          c_(*ctl_),
          n_(n),
          cur_(seg),
          body_(std::move(body)),
          token_(c_.cancel_of(n)),
          racer_(std::move(ex), token_),
          retry_(retry_rule(c_.max_retries, c_.retry_delay),
                 [racer = &racer_](std::chrono::nanoseconds wait) { return racer->sleep(wait); }) {}

    Task<WorkerExit> run();

  private:
    enum class Step { Continue, Exit };

    void status(Text text) { c_.set_status(cur_, std::move(text)); }
    // Moves on from a finished segment: drops the answer and takes the next work.
    bool advance();
    Task<std::optional<WorkerExit>> request_failed(FetchError err);
    Task<std::optional<WorkerExit>> read_failed(FetchError err);
    Task<std::optional<WorkerExit>> body_ended(std::uint64_t got);
    // A wait to retry, told as the connection's status and in the log (`log` gives its line).
    retry::Tell told(std::function<Text(const retry::Wait&)> log);
    // Sends the body to the segment's sink while no limit paces it; only while no piece is held
    // unwritten, since the sink writes at the segment's position.
    void send_direct();
    // The bytes the sink wrote since the last call, counted as pieces received.
    std::uint64_t heard();
    // How long the next piece may take: the request time-out from the last piece, or from the sink's last
    // bytes when they came later. None or less left: the time is up.
    Clock::duration piece_limit() const;
    using Read = std::expected<std::optional<Chunk>, FetchError>;
    // The body's next piece, or how the wait for it ended: timed out only once neither a piece nor the
    // sink's bytes came for the time-out.
    Task<Racer::Result<Read>> next_piece();

    std::shared_ptr<Ctl> ctl_;
    Ctl& c_;
    std::uint32_t n_;
    std::uint32_t cur_;
    std::unique_ptr<Body> body_;
    rt::CancelToken token_;
    Racer racer_;
    retry::Loop retry_;
    std::shared_ptr<SegmentSink> sink_;  // of the current body
    bool sendable_ = true;
    // Why the last body broke off, until its bytes flow again: a refused range then leaves it untaken.
    std::optional<Failure> broke_off_;
    Instant last_piece_{};  // when the last piece, or the answer, came
};

void Worker::send_direct() {
    if (!sendable_ || !unpaced(c_)) return;
    if (!sink_) sink_ = std::make_shared<SegmentSink>(ctl_, n_, cur_);
    sendable_ = body_->send_to(sink_);
}

std::uint64_t Worker::heard() {
    auto n = sink_ ? sink_->take_written() : 0;
    if (n > 0) retry_.reset();  // the sink noted and counted them as it wrote them
    return n;
}

Clock::duration Worker::piece_limit() const {
    auto from = last_piece_;
    if (sink_) from = std::max(from, sink_->last_written());
    return from + c_.request_timeout - Clock::now();
}

Task<Racer::Result<Worker::Read>> Worker::next_piece() {
    while (true) {
        auto r = co_await racer_.run(body_->chunk(), std::max<Clock::duration>(piece_limit(), {}));
        if (r.ended == Ended::Value) last_piece_ = Clock::now();
        // The sink's bytes came meanwhile: the time counts from the last of them.
        if (r.ended != Ended::Timeout || piece_limit() <= Clock::duration::zero()) co_return r;
    }
}

bool Worker::advance() {
    status(say("Completed"));
    body_.reset();
    auto next = c_.next_work(n_);
    if (!next) return false;
    cur_ = *next;
    return true;
}

Task<WorkerExit> Worker::run() {
    auto& global = c_.host->limiter();
    auto& own = c_.live->limiter;
    while (true) {
        if (token_.cancelled()) co_return WorkerExit{WorkerExit::Cancelled{}};

        bool complete;
        std::uint64_t pos = 0;
        std::optional<std::uint64_t> end;
        {
            auto locked = c_.segs->lock();
            const Seg* s = locked->find(cur_);
            complete = !s || s->complete();
            if (s) {
                pos = s->position();
                end = s->end;
            }
        }
        if (complete) {
            if (!advance()) co_return WorkerExit{WorkerExit::Done{}};
            continue;
        }

        if (!body_) {
            if (auto d = c_.paused_for()) {
                auto secs = std::max<std::int64_t>(whole_seconds(*d), 1);
                status(say("Waiting {seconds} s for the server", {{"seconds", std::to_string(secs)}}));
                if (!co_await racer_.sleep(*d)) co_return WorkerExit{WorkerExit::Cancelled{}};
            }
            status(say("Connecting..."));
            auto r = co_await racer_.run(c_.source->open(pos, end), c_.request_timeout);
            if (r.ended == Ended::Cancelled) co_return WorkerExit{WorkerExit::Cancelled{}};
            std::optional<FetchError> err;
            if (r.ended == Ended::Timeout) {
                err = FetchError::transient(
                    Failure(FailureKind::TimedOut, "the server did not answer (timeout)"));
            } else if (!*r.value) {
                err = std::move(r.value->error());
            } else {
                body_ = std::move(**r.value);
            }
            if (err) {
                if (auto exit = co_await request_failed(std::move(*err))) co_return std::move(*exit);
                continue;
            }
        }

        // Connected.
        status(say("Receiving data..."));
        c_.note_data(n_);
        c_.clear_retrier(n_);
        std::uint64_t got = 0;
        bool next_segment = false;
        sink_.reset();
        sendable_ = true;
        send_direct();
        last_piece_ = Clock::now();
        while (true) {
            auto r = co_await next_piece();
            got += heard();
            if (r.ended == Ended::Cancelled) co_return WorkerExit{WorkerExit::Cancelled{}};
            if (r.ended == Ended::Timeout || !*r.value) {
                if (auto exit = co_await read_failed(read_error(r))) co_return std::move(*exit);
                break;
            }
            auto& piece = **r.value;
            if (sink_ && sink_->ended()) {
                next_segment = true;  // what follows belongs past the segment's end
                break;
            }
            if (!piece) {
                if (auto exit = co_await body_ended(got)) co_return std::move(*exit);
                break;
            }
            if (piece->empty()) continue;
            auto len = static_cast<std::uint64_t>(piece->size());
            retry_.reset();
            broke_off_.reset();
            got += len;
            c_.note_data(n_);
            c_.host->count_bytes(len);
            std::span<const std::byte> rest(*piece);
            while (!rest.empty() && !next_segment) {
                auto n = rest.size();
                if (!global.unlimited() || !own.unlimited()) {
                    // Only what will be written is charged, a little at a time: a piece cut short at a
                    // moved segment end is not paid for, and many connections share the rate evenly.
                    auto room = c_.room(cur_);
                    if (room == 0) {
                        next_segment = true;
                        break;
                    }
                    n = static_cast<std::size_t>(std::min<std::uint64_t>({n, kChargeStep, room}));
                    // The engine-wide limit first, then the download's own, as media downloads do.
                    if (!global.unlimited()) {
                        auto w = co_await racer_.run(global.wait(n), std::nullopt);
                        if (w.ended == Ended::Cancelled) co_return WorkerExit{WorkerExit::Cancelled{}};
                    }
                    if (!own.unlimited()) {
                        auto w = co_await racer_.run(own.wait(n), std::nullopt);
                        if (w.ended == Ended::Cancelled) co_return WorkerExit{WorkerExit::Cancelled{}};
                    }
                }
                auto written = c_.write(cur_, rest.first(n));
                if (!written) {
                    const auto& seen = written.error();
                    Failure msg(seen.kind, "cannot write to disk: " + seen.text, {{"detail", seen.text}});
                    status(say_failure("Error: {error}", msg));
                    co_return WorkerExit{WorkerExit::Failed{std::move(msg), true}};
                }
                rest = rest.subspan(n);
                if (*written) next_segment = true;
            }
            if (next_segment) break;
            send_direct();
        }
        if (next_segment && !advance()) co_return WorkerExit{WorkerExit::Done{}};
    }
}

Task<std::optional<WorkerExit>> Worker::request_failed(FetchError err) {
    if (err.is<FetchError::RangeComplete>()) {
        auto locked = c_.segs->lock();
        if (Seg* s = locked->find(cur_); s && s->end) s->done = *s->end - s->start + 1;
        co_return std::nullopt;
    }
    if (err.is<FetchError::NoResume>()) {
        status(say("Server refused a ranged request"));
        c_.release(n_);
        co_return WorkerExit{WorkerExit::NoRanges{std::exchange(broke_off_, std::nullopt)}};
    }
    if (auto* ch = err.get<FetchError::Changed>()) co_return WorkerExit{WorkerExit::Changed{ch->text}};
    auto msg = err.failure();
    if (err.is<FetchError::Fatal>()) {
        status(say_failure("Error: {error}", msg));
        c_.release(n_);
        co_return WorkerExit{WorkerExit::Failed{std::move(msg), true}};
    }
    // Transient or RetryAfter.
    const auto* ra = err.get<FetchError::RetryAfter>();
    if (ra) c_.pause_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(ra->wait));
    if (c_.others_flowing(n_) || !c_.take_retrier(n_)) {
        status(say("Waiting"));
        c_.release(n_);
        co_return WorkerExit{WorkerExit::Surplus{std::move(msg)}};
    }
    auto line = [n = n_](const retry::Wait& wait) {
        return say("Connection {n}: {error} \u2014 retry {attempt} in {seconds} s",
                   {{"n", std::to_string(n + 1)},
                    {"error", wait.reason.text},
                    {"attempt", std::to_string(wait.attempt)},
                    {"seconds", std::to_string(wait.seconds)}});
    };
    auto setback = setback_of(err);
    auto tell = told(line);
    auto stop = co_await retry_.failed(std::move(setback), std::move(tell));
    if (!stop) co_return std::nullopt;
    if (stop->kind == retry::Stop::Kind::Cancelled) co_return WorkerExit{WorkerExit::Cancelled{}};
    c_.clear_retrier(n_);
    c_.release(n_);
    co_return WorkerExit{WorkerExit::Failed{std::move(stop->reason), false}};
}

Task<std::optional<WorkerExit>> Worker::read_failed(FetchError err) {
    body_.reset();  // an abandoned body is not read any further
    auto line = [n = n_](const retry::Wait& wait) {
        return say("Connection {n}: {error} \u2014 retry {attempt}",
                   {{"n", std::to_string(n + 1)},
                    {"error", wait.reason.text},
                    {"attempt", std::to_string(wait.attempt)}});
    };
    retry::Setback setback{err.failure()};
    broke_off_ = setback.reason;
    auto tell = told(line);
    auto stop = co_await retry_.failed(std::move(setback), std::move(tell));
    if (!stop) co_return std::nullopt;
    if (stop->kind == retry::Stop::Kind::Cancelled) co_return WorkerExit{WorkerExit::Cancelled{}};
    c_.release(n_);
    co_return WorkerExit{WorkerExit::Failed{std::move(stop->reason), false}};
}

retry::Tell Worker::told(std::function<Text(const retry::Wait&)> log) {
    auto waiting = [this, log = std::move(log)](const retry::Wait& wait) {
        status(wait.status());
        c_.live->log(log(wait));
    };
    return {waiting, {}};
}

Task<std::optional<WorkerExit>> Worker::body_ended(std::uint64_t got) {
    bool complete = false;
    {
        auto locked = c_.segs->lock();
        auto& table = *locked;
        Seg* s = table.find(cur_);
        if (!s || s->complete()) {
            complete = true;
        } else if (!s->end) {
            // Without a size, the end of the data is the end of the file.
            if (s->start == 0 && s->done == 0)
                table.clear();
            else
                s->end = s->start + s->done - 1;
            complete = true;
        }
    }
    if (complete) {
        if (!advance()) co_return WorkerExit{WorkerExit::Done{}};
        co_return std::nullopt;
    }
    body_.reset();
    if (got > 0) {
        status(say("Connection closed early, reconnecting"));
        co_return std::nullopt;
    }
    // Not the back-off: a body cut short is asked for again after a short wait.
    retry::Setback early{Failure::words("the server closed the connection early"),
                         retry::Setback::Kind::Retryable,
                         std::min<Clock::duration>(c_.retry_delay, std::chrono::seconds(2))};
    auto reconnecting = [this](const retry::Wait&) { status(say("Connection closed early, reconnecting")); };
    retry::Tell tell{reconnecting, {}};
    auto stop = co_await retry_.failed(std::move(early), std::move(tell));
    if (!stop) co_return std::nullopt;
    if (stop->kind == retry::Stop::Kind::Cancelled) co_return WorkerExit{WorkerExit::Cancelled{}};
    c_.release(n_);
    co_return WorkerExit{WorkerExit::Failed{std::move(stop->reason), false}};
}

}  // namespace

Task<std::pair<std::uint32_t, WorkerExit>> worker(std::shared_ptr<Ctl> ctl, std::uint32_t n,
                                                  std::uint32_t seg, std::unique_ptr<Body> body) {
    auto ex = co_await asio::this_coro::executor;
    Worker w(ctl, n, seg, std::move(body), ex);
    auto exit = co_await w.run();
    // A connection that ends while it holds the retry slot must not keep the others stepping aside.
    ctl->clear_retrier(n);
    co_return std::pair{n, std::move(exit)};
}

}  // namespace jorv::core::engine
