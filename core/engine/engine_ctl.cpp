/*
 * Keeps what the connections of one running download share, and turns it into log lines, status
 * texts and saved progress. A connection takes a segment through `pick`, puts its bytes in the
 * part file under the segment table's lock, and gives the segment back with `release`. Statuses,
 * cancel tokens, last-data times, the common pause and the single retrier slot each sit behind a
 * mutex of their own. A checkpoint copies the table, flushes the part file, then hands the copy to
 * the host, either directly or batched with other downloads in a `CheckpointLane`.
 */
#include "core/engine/engine_ctl.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace jorv::core {

// Stored lines are taken over without a new stamp; when there are more than the limit, the oldest
// go and the newest 300 stay.
Live::Live(std::uint32_t conns, std::uint64_t speed_limit, std::vector<LogLine> log_lines)
    : limiter(speed_limit), connections(conns == 0 ? 1 : conns) {
    for (auto& l : log_lines) log_.push_back(std::move(l));
    while (log_.size() > kMaxLogLines) log_.pop_front();
}

void Live::log(std::string_view text) {
    push(text, std::nullopt);
}

void Live::log(std::string_view line, Text said) {
    push(line, std::move(said));
}

// Builds the line twice: the English one carries the raw failure text as its `error`, the shown
// one is worded by `say_failure`.
void Live::log(texts::Key key, const Failure& failure, TextArgs args) {
    auto plain = say(key, args);
    put_error(plain, "error", failure.text);
    push(plain.english(), say_failure(key, failure, args));
}

void Live::log(Text text) {
    auto english = text.english();
    push(english, std::move(text));
}

// The stamp stays at 00:00:00 if the local time cannot be had. The line goes to the program log
// before the mutex is taken, so that call does not hold up readers of the list.
void Live::push(std::string_view text, std::optional<Text> said) {
    char stamp[16] = "00:00:00";
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&t, &tm)) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::string line;
    // 9 is the eight characters of the stamp and the space after it.
    line.reserve(9 + text.size());
    line.append(stamp).append(" ").append(text);
    common::log::get("engine").debug("{}", line);
    std::lock_guard lock(log_mutex_);
    log_.push_back({std::move(line), std::move(said)});
    while (log_.size() > kMaxLogLines) log_.pop_front();
}

std::vector<std::string> Live::log_lines() const {
    std::lock_guard lock(log_mutex_);
    std::vector<std::string> out;
    out.reserve(log_.size());
    for (const auto& l : log_) out.push_back(l.line);
    return out;
}

std::vector<LogLine> Live::log_entries() const {
    std::lock_guard lock(log_mutex_);
    return {log_.begin(), log_.end()};
}

// Both forms change under one lock, so a reader never sees the words of one status with the key of
// another.
void Live::set_status(std::optional<Text> text) {
    std::lock_guard lock(progress_mutex_);
    progress_.status = text ? std::optional(text->english()) : std::nullopt;
    progress_.status_text = std::move(text);
}

Progress Live::progress() const {
    std::lock_guard lock(progress_mutex_);
    return progress_;
}

namespace engine {

// With a delay of 5 s the waits are 5, 10, 15 and so on up to 30 s from the sixth failure on; with
// 20 s they are 20, 40, then 60 s.
retry::Backoff retry_backoff(std::chrono::seconds delay) {
    constexpr std::chrono::seconds cap(60);
    // Capped before it becomes nanoseconds: a delay from the settings may be large.
    return {std::min(delay, cap), retry::Backoff::Growth::Linear, 6, cap};
}

retry::Rule retry_rule(std::uint32_t retries, std::chrono::seconds delay) {
    return {retries, retry_backoff(delay), retry::Rule::Asked::Replaces, 1.0};
}

// Fatal errors and a changed file end the retrying; a wait is passed on only when the server named
// one.
retry::Setback setback_of(const FetchError& err) {
    retry::Setback setback{err.failure()};
    if (err.is<FetchError::Fatal>() || err.is<FetchError::Changed>())
        setback.kind = retry::Setback::Kind::Final;
    if (const auto* ra = err.get<FetchError::RetryAfter>()) setback.asked = ra->wait;
    return setback;
}

std::chrono::seconds backoff(std::chrono::seconds delay, std::uint32_t attempt) {
    return std::chrono::duration_cast<std::chrono::seconds>(retry_backoff(delay).after(attempt));
}

// Unknown free space raises no error. For 100 MiB needed, 116 MiB free passes and 115 MiB fails;
// the need is shown one MB up, as 101.
std::optional<Failure> free_space_error(std::uint64_t needed, std::optional<std::uint64_t> free) {
    constexpr std::uint64_t reserve = 16'777'216;
    constexpr std::uint64_t mb = 1'048'576;
    if (!free) return std::nullopt;
    // The first comparison keeps the unsigned subtraction from wrapping when less is free than
    // needed.
    if (*free >= needed && *free - needed >= reserve) return std::nullopt;
    auto need = std::to_string(needed / mb + 1);
    auto have = std::to_string(*free / mb);
    return Failure(FailureKind::DiskFull,
                   "not enough disk space: " + need + " MB needed, " + have + " MB free",
                   {{"needed", need}, {"free", have}});
}

// A scale of exactly 1 skips the floating-point conversion; 0.01 turns 3 s into 30 ms.
Clock::duration scaled(Clock::duration d, double scale) {
    if (scale == 1.0) return d;
    return std::chrono::duration_cast<Clock::duration>(d * scale);
}

Racer::Racer(asio::any_io_executor ex, rt::CancelToken token)
    : timer_(std::make_shared<asio::steady_timer>(ex)), token_(std::move(token)) {
    // The callback holds the timer itself and not `this`, so it may still run after the Racer is
    // gone. It posts the cancel to the executor because a timer must not be touched from several
    // threads at once.
    auto timer = timer_;
    auto wake = [timer, ex] {
        auto stop = [timer] { timer->cancel(); };
        asio::post(ex, std::move(stop));
    };
    reg_ = token_.on_cancel(std::move(wake));
}

// True only if the token is still uncancelled after the wait. The timer is shared by all sleeps of
// this Racer, and setting a new expiry ends a pending wait, so only one sleep may run at a time.
Task<bool> Racer::sleep(Clock::duration d) {
    if (token_.cancelled()) co_return false;
    timer_->expires_after(d);
    co_await timer_->async_wait(common::use_tuple);
    co_return !token_.cancelled();
}

// `cancel` is made from the member `live`, since `live_in` has been moved from by then; `live`
// must therefore stay declared before `cancel` in the class.
Ctl::Ctl(std::shared_ptr<Live> live_in, std::shared_ptr<EngineHost> host_in,
         std::shared_ptr<Source> source_in, std::shared_ptr<SharedSegTable> segs_in, std::uint64_t id_in,
         const RunOptions& options, std::shared_ptr<PartWriter> part, bool multi_in)
    : retry_delay(options.retry_delay),
      request_timeout(options.request_timeout),
      max_retries(options.max_retries),
      flowing_within(scaled(std::chrono::seconds(3), options.time_scale)),
      live(std::move(live_in)),
      host(std::move(host_in)),
      source(std::move(source_in)),
      segs(std::move(segs_in)),
      cancel(live->cancel.child()),
      id(id_in),
      multi(multi_in),
      part_(std::move(part)) {}

void Ctl::set_status(std::uint32_t seg, Text text) {
    std::lock_guard lock(status_mutex_);
    status_[seg] = std::move(text);
    ++status_changes_;
}

// `seen` is the caller's own mark of the last change it copied. If nothing was set since, `into`
// is left as it was and the map is not copied.
void Ctl::statuses_since(std::uint64_t& seen, std::map<std::uint32_t, Text>& into) const {
    std::lock_guard lock(status_mutex_);
    if (seen == status_changes_) return;
    into = status_;
    seen = status_changes_;
}

std::map<std::uint32_t, Text> Ctl::statuses() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

rt::CancelToken Ctl::cancel_of(std::uint32_t conn) {
    auto fresh = cancel.child();  // made outside the lock: the token has a lock of its own
    std::lock_guard lock(conn_mutex_);
    // The first call for a connection fixes its token; later calls get that same one and drop
    // their fresh child.
    return conn_cancel_.try_emplace(conn, std::move(fresh)).first->second;
}

// Afterwards `cancel_of` makes a new token for this number, so an earlier cancel of the connection
// does not carry over. The two locks are taken in turn, never nested.
void Ctl::forget_connection(std::uint32_t conn) {
    {
        std::lock_guard lock(conn_mutex_);
        conn_cancel_.erase(conn);
    }
    std::lock_guard lock(data_mutex_);
    last_data_.erase(conn);
}

void Ctl::cancel_connection(std::uint32_t conn) {
    // A connection whose task has not run yet has no token: the cancelled one made here waits for it.
    cancel_of(conn).cancel();  // outside the lock: callbacks run here
}

void Ctl::note_data(std::uint32_t conn, Instant at) {
    std::lock_guard lock(data_mutex_);
    last_data_[conn] = at;
}

// The window is 3 s before scaling and its edge is outside: another connection's data from 2.9 s
// ago counts, from 3 s ago does not.
bool Ctl::others_flowing(std::uint32_t conn, Instant now) const {
    std::lock_guard lock(data_mutex_);
    for (const auto& [c, at] : last_data_) {
        if (c != conn && now - at < flowing_within) return true;
    }
    return false;
}

std::map<std::uint32_t, Instant> Ctl::last_data() const {
    std::lock_guard lock(data_mutex_);
    return last_data_;
}

std::optional<Clock::duration> Ctl::paused_for(Instant now) const {
    std::lock_guard lock(pause_mutex_);
    if (!pause_until_ || *pause_until_ <= now) return std::nullopt;
    return *pause_until_ - now;
}

// The deadline only moves later: with a pause until second 30, a request for second 20 changes
// nothing and one for 40 extends it.
void Ctl::pause_until(Instant deadline) {
    std::lock_guard lock(pause_mutex_);
    if (!pause_until_ || *pause_until_ < deadline) pause_until_ = deadline;
}

// One connection at a time holds the slot. The holder may take it again; the others get false
// until it calls `clear_retrier`, which has no effect from anyone else.
bool Ctl::take_retrier(std::uint32_t conn) {
    std::lock_guard lock(retrier_mutex_);
    if (retrier_ && *retrier_ != conn) return false;
    retrier_ = conn;
    return true;
}

void Ctl::clear_retrier(std::uint32_t conn) {
    std::lock_guard lock(retrier_mutex_);
    if (retrier_ == conn) retrier_.reset();
}

std::expected<bool, Failure> Ctl::write(std::uint32_t seg, std::span<const std::byte> data) {
    auto w = write_counted(seg, data);
    if (!w) return std::unexpected(std::move(w.error()));
    return w->ended;
}

// Writes at most what the segment still lacks: with 100 bytes left and 150 given, 100 are written
// and the segment is reported ended. A segment no longer in the table counts as ended too, while
// one without an end takes everything.
std::expected<Ctl::Wrote, Failure> Ctl::write_counted(std::uint32_t seg, std::span<const std::byte> data) {
    // The table stays locked during the write so that no split moves the end meanwhile.
    auto table = segs->lock();
    Seg* s = table->find(seg);
    if (!s) return Wrote{0, true};
    auto n = static_cast<std::uint64_t>(data.size());
    bool cut = false;
    if (s->end) {
        auto rem = s->remaining();
        if (n > rem) {
            n = rem;
            cut = true;
        }
    }
    if (n > 0) {
        auto r = part_->write_at(s->position(), data.first(static_cast<std::size_t>(n)));
        if (!r) return std::unexpected(r.error());
        // Counted only after the write succeeded, so the table never claims bytes that were not
        // written.
        s->done += n;
    }
    return Wrote{n, cut || s->complete()};
}

std::expected<Ctl::Wrote, Failure> Ctl::write_piped(std::uint32_t seg, int pipe_fd, std::size_t available) {
    // Locked as in write_counted: the cut at the end holds until the bytes are in.
    auto table = segs->lock();
    Seg* s = table->find(seg);
    if (!s) return Wrote{0, true};
    auto n = static_cast<std::uint64_t>(available);
    if (s->end) n = std::min(n, s->remaining());
    // Nothing to move, be it a full segment or an empty pipe, is reported as ended.
    if (n == 0) return Wrote{0, true};
    auto r = part_->write_from_pipe(s->position(), pipe_fd, static_cast<std::size_t>(n));
    if (!r) return std::unexpected(std::move(r.error()));
    // A refusal leaves `done` alone and does not end the segment, so the caller can tell it from a
    // finished one.
    if (r->refused) return Wrote{0, false, true};
    s->done += r->bytes;
    return Wrote{r->bytes, s->complete()};
}

std::optional<std::uint32_t> Ctl::next_work(std::uint32_t conn) {
    return pick(conn, multi.load(), true);
}

std::optional<std::uint32_t> Ctl::take_work(std::uint32_t conn, bool allow_split) {
    return pick(conn, allow_split, false);
}

// The release and the new pick happen under one table lock, so no other connection gets in
// between. During playback work is sought near the first reader, or near offset 0 if there is none
// yet.
std::optional<std::uint32_t> Ctl::pick(std::uint32_t conn, bool allow_split, bool release_first) {
    auto readers = live->playback->readers();
    bool playing = live->playback->active();
    auto table = segs->lock();
    if (release_first) table->release(conn);
    if (playing || !readers.empty()) {
        return table->take_work_near(conn, readers.empty() ? 0 : readers.front(), min_split.load(),
                                     allow_split);
    }
    return table->take_work(conn, allow_split);
}

// Only a snapshot, as a split may move the end once the lock is gone; the write functions cut
// again for that reason.
std::uint64_t Ctl::room(std::uint32_t seg) const {
    auto table = segs->lock();
    const Seg* s = table->find(seg);
    if (!s || s->complete()) return 0;
    return s->end ? s->remaining() : UINT64_MAX;
}

void Ctl::release(std::uint32_t conn) {
    segs->lock()->release(conn);
}

std::expected<void, Failure> flush_checkpoint(Ctl& ctl, std::optional<std::uint64_t> total) {
    // Copied before the flush: every byte the copy claims was written by then and is covered by
    // it. A copy made afterwards could claim bytes written since.
    auto copy = ctl.segs->copy();
    if (auto flushed = ctl.part().flush(); !flushed) return std::unexpected(flushed.error());
    ctl.host->checkpoint(ctl.id, total, copy);
    return {};
}

}  // namespace engine

// One waiting `save`. `drain` fills `result` or `error` before it signals `done`; an untouched
// `result` means success.
struct CheckpointLane::Due {
    std::shared_ptr<rt::Runtime> rt;
    std::shared_ptr<engine::Ctl> ctl;
    std::optional<std::uint64_t> total;
    std::shared_ptr<rt::Signal> done;
    std::expected<void, Failure> result;
    std::exception_ptr error;
};

Task<std::expected<void, Failure>> CheckpointLane::save(std::shared_ptr<engine::Ctl> ctl,
                                                        std::optional<std::uint64_t> total) {
    auto due = std::make_shared<Due>();
    due->rt = rt::detail::runtime_for_spawn();
    due->ctl = std::move(ctl);
    due->total = total;
    due->done = std::make_shared<rt::Signal>(co_await asio::this_coro::executor);
    // A drain already under way may reset `due->rt` as soon as the entry is queued, so the post
    // below uses a reference of its own. It is dropped before the wait, so that the suspended task
    // does not hold the runtime.
    auto rt = due->rt;
    bool start;
    {
        std::lock_guard lock(mutex_);
        due_.push_back(due);
        // Only the caller that finds no drain running starts one; the others' entries are picked
        // up by its next round.
        start = !std::exchange(draining_, true);
    }
    if (start) asio::post(rt->blocking_pool(), [self = shared_from_this()] { self->drain(); });
    rt.reset();
    // Abandoned (the loser of `||`): the checkpoint may still be saved and there is nothing to hand over.
    if (!co_await due->done->wait()) throw std::system_error(asio::error::operation_aborted);
    if (due->error) std::rethrow_exception(due->error);
    co_return std::move(due->result);
}

// Takes all waiting entries at once and repeats until none are left; those that arrive during a
// batch form the next one.
void CheckpointLane::drain() {
    for (;;) {
        std::vector<std::shared_ptr<Due>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(due_);
            if (batch.empty()) {
                // Cleared under the lock that showed the list empty, so an entry added later is
                // sure to start a new job.
                draining_ = false;
                return;
            }
        }
        {
            rt::EnterGuard entered(batch.front()->rt);
            // Each part file is flushed before the checkpoint that claims its bytes is saved.
            std::vector<SegTable> tables;
            std::vector<Due*> flushed;
            tables.reserve(batch.size());
            for (auto& d : batch) {
                try {
                    auto copy = d->ctl->segs->copy();
                    if (auto f = d->ctl->part().flush(); !f) {
                        // A failed flush concerns this download alone; it gets no entry in
                        // `tables` or `flushed`, which must match index by index.
                        d->result = std::unexpected(f.error());
                        continue;
                    }
                    tables.push_back(std::move(copy));
                    flushed.push_back(d.get());
                } catch (...) {
                    d->error = std::current_exception();
                }
            }
            std::vector<DueCheckpoint> saves;
            saves.reserve(flushed.size());
            for (std::size_t i = 0; i < flushed.size(); ++i)
                saves.push_back({.id = flushed[i]->ctl->id, .total = flushed[i]->total, .table = &tables[i]});
            if (!saves.empty()) {
                try {
                    // One host saves for the whole batch, so an exception here is given to every
                    // download whose flush succeeded.
                    flushed.front()->ctl->host->checkpoints(saves);
                } catch (...) {
                    for (auto* d : flushed) d->error = std::current_exception();
                }
            }
        }
        // Once a waiter resumes, its owner may let the runtime go: the last reference to it must never be
        // dropped here, on a thread of the pool that the runtime's end joins.
        for (auto& d : batch) {
            d->rt.reset();
            d->ctl.reset();
        }
        // A loop of its own, because entries may share a runtime: all references must be gone
        // before the first waiter wakes.
        for (auto& d : batch) d->done->notify();
    }
}

}  // namespace jorv::core
