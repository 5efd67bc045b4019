// The driver of one run: first response or stored progress, the part file, the workers, and one loop
// that publishes progress, saves checkpoints, grows and steers connections and decides the outcome.
#include "core/engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <asio/strand.hpp>

#include "common/fmt.hpp"
#include "common/log.hpp"
#include "core/engine/engine_ctl.hpp"
#include "core/platform.hpp"

namespace jorv::core::engine {
namespace {

using namespace std::chrono_literals;
using Ended = Racer::Ended;

// While no connection receives data, the first one waiting to retry: the download's status says why
// nothing comes.
std::optional<Text> retry_wait(const std::vector<SegmentInfo>& view) {
    const std::string_view receiving = "Receiving data...";
    std::optional<Text> wait;
    for (const auto& s : view) {
        if (!s.active || !s.state_text) continue;
        if (s.state_text->key == receiving) return std::nullopt;
        if (!wait && retry::is_status(*s.state_text)) wait = s.state_text;
    }
    return wait;
}

// The log line of the first answer.
Text connected_text(const FirstResponse& first) {
    if (!first.total_size)
        return first.resumable ? say("Connected. Size: unknown, resume supported")
                               : say("Connected. Size: unknown, resume not supported");
    TextArgs size{{"size", std::to_string(*first.total_size)}};
    return first.resumable ? say("Connected. Size: {size} bytes, resume supported", size)
                           : say("Connected. Size: {size} bytes, resume not supported", size);
}

constexpr auto kTick = 250ms;
constexpr auto kCheckpointEvery = 3s;
// Steering (a player reads): a connection taken from another waits this long after the last one, and
// the connections are moved towards the reader at most this often.
constexpr auto kStealWait = 300ms;
constexpr auto kRebalanceEvery = 1s;
// While playing, a split leaves at least twice a connection's share of the speed, within these bounds.
constexpr std::uint64_t kPlayerSplitMin = 1'048'576;
constexpr std::uint64_t kPlayerSplitMax = 67'108'864;
// Growth: at most one step this often, and only while every connection got data this recently.
constexpr auto kGrowthEvery = 500ms;
constexpr auto kGrowthDataWithin = 1500ms;
// No growth for this long after a connection failed, or after the server refused one more.
constexpr auto kGrowthPauseAfterFailure = 20s;
constexpr auto kGrowthPauseAfterRefusal = 60s;
// A run starts write-back of its part file after this much new data, ahead of the checkpoint's flush.
constexpr std::uint64_t kWritebackEvery = 4'194'304;

// The timing rules above at a run's time scale.
struct Timings {
    explicit Timings(double scale)
        : tick(scaled(kTick, scale)),
          checkpoint_every(scaled(kCheckpointEvery, scale)),
          steal_wait(scaled(kStealWait, scale)),
          rebalance_every(scaled(kRebalanceEvery, scale)),
          growth_every(scaled(kGrowthEvery, scale)),
          growth_data_within(scaled(kGrowthDataWithin, scale)),
          growth_pause_after_failure(scaled(kGrowthPauseAfterFailure, scale)),
          growth_pause_after_refusal(scaled(kGrowthPauseAfterRefusal, scale)) {}

    Clock::duration tick, checkpoint_every, steal_wait, rebalance_every, growth_every, growth_data_within,
        growth_pause_after_failure, growth_pause_after_refusal;
};

// What wakes the driver's loop. Events are kept here and the channel only carries "look again", so a
// wake-up that races another is never an event lost.
struct Events {
    explicit Events(asio::any_io_executor ex) : wake(std::move(ex)) {}

    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, WorkerExit>> exits;
    bool tick = false;
    bool moved = false;
    rt::Signal wake;

    void signal() { wake.notify(); }
    void push_exit(std::pair<std::uint32_t, WorkerExit> e) {
        {
            std::lock_guard lock(mutex);
            exits.push_back(std::move(e));
        }
        signal();
    }
    void set_tick() {
        {
            std::lock_guard lock(mutex);
            tick = true;
        }
        signal();
    }
    void set_moved() {
        {
            std::lock_guard lock(mutex);
            moved = true;
        }
        signal();
    }
};

class Driver {
  public:
    Driver(asio::strand<asio::any_io_executor> strand, std::shared_ptr<Source> source,
           std::shared_ptr<EngineHost> host, std::shared_ptr<Live> live, std::uint64_t id, RunOptions options,
           bool single, std::optional<ResumeState> resume)
        : strand_(std::move(strand)),
          source_(std::move(source)),
          host_(std::move(host)),
          live_(std::move(live)),
          id_(id),
          options_(options),
          single_(single),
          resume_(std::move(resume)),
          t_(options.time_scale),
          events_(std::make_shared<Events>(strand_)),
          tick_timer_(strand_),
          start_(Clock::now()),
          last_growth_(start_ - t_.growth_every),
          growth_block_(start_),
          last_rebalance_(start_),
          last_steal_(start_ - t_.steal_wait) {}

    Task<RunOutcome> run();

  private:
    Task<std::optional<RunOutcome>> start();
    // One try of the first request, as the retry loop sees it.
    Task<std::expected<FirstResult, retry::Setback>> first_attempt(Racer& racer);
    retry::Tell first_waits();
    Task<RunOutcome> loop();
    void handle_exit(std::uint32_t n, WorkerExit exit);
    // A tick's work: what it could do at once is done, and what is left to wait for is told. Most ticks
    // wait for nothing, and so cost no coroutine of their own.
    enum class Step { Done, Changed, Complete, Checkpoint, Restart };
    struct Tick {
        Step step = Step::Done;
        Instant now;
        std::uint64_t downloaded = 0;
        std::uint64_t largest = 0;  // of the segments' remaining bytes
    };
    Tick tick_work();
    // Steering and growth, or the restart when no connection runs (after the checkpoint, if one is due).
    Step steer_or_restart(const Tick& tick);
    Task<std::optional<RunOutcome>> finish_tick(Tick tick);
    Task<std::optional<RunOutcome>> restart(std::uint64_t downloaded);
    Task<RunOutcome> complete();
    Task<RunOutcome> pause();
    Task<void> drain();
    Task<void> drop_part();
    Task<std::expected<void, Failure>> checkpoint(std::optional<std::uint64_t> total);
    // Starts the part file's write-back on the blocking pool without waiting for it.
    void start_writeback(std::uint64_t downloaded);
    // Moves connections towards what a player reads; the split size it chose, else the current one.
    std::uint64_t steer(Instant now, bool player, std::uint64_t r0,
                        const std::vector<std::uint64_t>& readers);
    // Adds connections up to the target while every running one gets data.
    // Near the player while one reads (the connections' own choice).
    void grow(Instant now, std::uint64_t largest_remaining);
    void start_worker(std::uint32_t n, std::uint32_t seg, std::unique_ptr<Body> body = nullptr);
    void arm_tick(Clock::duration after);
    // Ticks fall on a beat shared by every download, so ticks a whole number of ticks apart can measure a
    // little short of it: a rule kept every `every` counts as due from half a tick before.
    bool due(Instant now, Instant last, Clock::duration every) const {
        return now - last + t_.tick / 2 >= every;
    }
    std::uint32_t target() const { return std::max<std::uint32_t>(live_->connections.load(), 1); }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Source> source_;
    std::shared_ptr<EngineHost> host_;
    std::shared_ptr<Live> live_;
    std::uint64_t id_;
    RunOptions options_;
    bool single_;
    std::optional<ResumeState> resume_;
    const Timings t_;

    std::shared_ptr<Events> events_;
    asio::steady_timer tick_timer_;
    std::shared_ptr<Ctl> ctl_;
    std::filesystem::path part_path_;
    std::optional<std::uint64_t> size_;
    std::unique_ptr<Body> first_body_;
    bool multi_ = false;
    bool resumable_ = true;  // whether a later run can take up this run's part file

    std::uint32_t running_ = 0;
    std::uint32_t next_conn_ = 0;
    SpeedMeter meter_{3s, 20s};
    // Each segment's bytes done at the last tick and its speed then, by id; the next tick's are made in
    // the other list, so that neither is allocated anew each tick.
    struct SegSpeed {
        std::uint32_t id;
        std::uint64_t done;
        std::uint64_t speed;
    };
    std::vector<SegSpeed> seg_speed_, next_speed_;
    // The connections' statuses as of the last change the ticks saw.
    std::map<std::uint32_t, Text> statuses_;
    std::uint64_t statuses_seen_ = 0;
    Instant start_;
    Instant last_checkpoint_;
    Instant last_growth_;
    Instant growth_block_;
    Instant last_rebalance_;
    Instant last_steal_;
    std::uint64_t best_ = 0;
    std::uint64_t written_back_ = 0;  // bytes done when write-back last started
    std::shared_ptr<std::atomic<bool>> writeback_busy_ = std::make_shared<std::atomic<bool>>(false);
    std::uint32_t rounds_ = 0;
    std::optional<std::pair<Failure, bool>> last_failure_;
    std::optional<Failure> changed_;
    bool refused_ = false;
    std::optional<Failure> refused_cause_;
    bool waiting_shown_ = false;  // the status shows a connection's wait to retry
};

Task<std::expected<FirstResult, retry::Setback>> Driver::first_attempt(Racer& racer) {
    auto r = co_await racer.run(source_->first(), options_.request_timeout);
    if (r.ended == Ended::Cancelled)
        co_return std::unexpected(retry::Setback{Failure(), retry::Setback::Kind::Cancelled});
    if (r.ended == Ended::Timeout)
        co_return std::unexpected(setback_of(
            FetchError::transient(Failure(FailureKind::TimedOut, "the server did not answer (timeout)"))));
    if (!*r.value) co_return std::unexpected(setback_of(r.value->error()));
    co_return std::move(**r.value);
}

// The first request's wait to retry: in the log, and as the download's status until an answer comes.
retry::Tell Driver::first_waits() {
    auto waiting = [this](const retry::Wait& wait) {
        live_->log(say("{error} \u2014 retry {attempt} in {seconds} s",
                       {{"error", wait.reason.text},
                        {"attempt", std::to_string(wait.attempt)},
                        {"seconds", std::to_string(wait.seconds)}}));
        live_->set_status(wait.status());
    };
    return {waiting, {}};
}

Task<RunOutcome> Driver::run() {
    live_->update_progress([](Progress& p) { p.phase = DownloadStatus::Connecting; });
    if (auto early = co_await start()) co_return std::move(*early);

    auto cancel_reg = live_->cancel.on_cancel([events = events_] { events->signal(); });
    auto events = events_;
    live_->playback->set_waker([events] { events->set_moved(); });
    auto outcome = co_await loop();
    live_->playback->set_waker({});
    tick_timer_.cancel();
    if (auto* failed = std::get_if<RunOutcome::Failed>(&outcome.kind); failed && !resumable_) {
        co_await drop_part();
        failed->part_removed = true;
    }
    co_return outcome;
}

Task<std::optional<RunOutcome>> Driver::start() {
    SegTable table;
    bool fresh = !resume_;
    if (fresh) {
        live_->log(say("Connecting..."));
        Racer racer(strand_, live_->cancel);
        retry::Loop retry(retry_rule(options_.max_retries, options_.retry_delay),
                          [&racer](std::chrono::nanoseconds wait) { return racer.sleep(wait); });
        auto answered = co_await retry.run([this, &racer] { return first_attempt(racer); }, first_waits());
        if (!answered) {
            if (answered.error().kind == retry::Stop::Kind::Cancelled)
                co_return RunOutcome{RunOutcome::Paused{}};
            co_return RunOutcome{RunOutcome::Failed{answered.error().reason}};
        }
        auto& [first, body] = *answered;
        // Naming and setting up the part file come first: the connection reads on meanwhile, so the first
        // worker finds those bytes at hand and the first split leaves them to it.
        body->read_ahead();
        live_->set_status(std::nullopt);
        live_->log(connected_text(first));
        size_ = first.total_size;
        source_->set_known(size_, first);
        // The fresh table is stored with the new validators before the free-space check and the
        // truncation, so no interruption can leave older rows under them.
        table = SegTable::single(size_);
        auto name_it = [host = host_, id = id_, first, table] {
            return host->on_first_response(id, first, table);
        };
        auto named = co_await rt::blocking(std::move(name_it));
        if (!named) co_return RunOutcome{RunOutcome::Failed{named.error()}};
        part_path_ = *named;
        multi_ = first.resumable && size_ && !single_;
        resumable_ = first.resumable;
        first_body_ = std::move(body);
    } else {
        part_path_ = resume_->part_path;
        size_ = resume_->total;
        table = std::move(resume_->table);
        live_->log(say("Resuming: {done} of {total} bytes already downloaded",
                       {{"done", std::to_string(table.done_total())},
                        {"total", size_ ? std::to_string(*size_) : std::string("?")}}));
        multi_ = size_.has_value();
    }

    if (size_) {
        auto done = table.done_total();
        auto needed = *size_ > done ? *size_ - done : 0;
        auto probe = [path = part_path_] { return platform::free_space(path); };
        auto free = co_await rt::blocking(std::move(probe));
        if (auto err = free_space_error(needed, free)) co_return RunOutcome{RunOutcome::Failed{*err}};
    }

    auto opener = options_.open_part ? options_.open_part : PartOpener(&open_part_file);
    auto open_it = [opener, path = part_path_, size = size_, fresh] { return opener(path, size, fresh); };
    auto opened = co_await rt::blocking(std::move(open_it));
    if (!opened) {
        co_return RunOutcome{RunOutcome::Failed{
            Failure(opened.error().kind,
                    fmt::format("cannot create {}: {}", part_path_.string(), opened.error().text),
                    {{"detail", fmt::format("{}: {}", part_path_.string(), opened.error().text)}})}};
    }
    // Saved as soon as the file exists, so a crash from here on resumes rather than starts over.
    auto first_save = [host = host_, id = id_, size = size_, table] { host->checkpoint(id, size, table); };
    co_await rt::blocking(std::move(first_save));

    written_back_ = table.done_total();
    auto segs = std::make_shared<SharedSegTable>(std::move(table));
    ctl_ = std::make_shared<Ctl>(live_, host_, source_, segs, id_, options_, std::move(*opened), multi_);
    live_->playback->set_table(segs);
    last_checkpoint_ = Clock::now();

    if (fresh) {
        auto seg = segs->lock()->take_work(next_conn_, false);
        if (seg) start_worker(next_conn_, *seg, std::move(first_body_));
        first_body_.reset();
    } else {
        auto want = target();
        for (std::uint32_t i = 0; i < want; ++i) {
            auto seg = ctl_->take_work(next_conn_, false);
            if (!seg) break;
            start_worker(next_conn_, *seg);
        }
        if (running_ == 0) {
            std::optional<std::uint32_t> seg;
            if (!segs->lock()->all_complete()) seg = ctl_->take_work(next_conn_, multi_);
            if (seg) start_worker(next_conn_, *seg);
        }
    }
    live_->update_progress([](Progress& p) { p.phase = DownloadStatus::Downloading; });
    co_return std::nullopt;
}

void Driver::start_worker(std::uint32_t n, std::uint32_t seg, std::unique_ptr<Body> body) {
    next_conn_ = std::max(next_conn_, n + 1);
    ++running_;
    if (running_ > live_->most_running.load()) live_->most_running = running_;  // only the driver writes it
    auto strand = asio::make_strand(strand_.get_inner_executor());
    auto done = [events = events_, n](std::exception_ptr e, std::pair<std::uint32_t, WorkerExit> r) {
        if (e)
            r = {n,
                 WorkerExit{WorkerExit::Failed{Failure::words("internal error: " + rt::describe(e)), true}}};
        events->push_exit(std::move(r));
    };
    asio::co_spawn(strand, worker(ctl_, n, seg, std::move(body)), std::move(done));
}

void Driver::arm_tick(Clock::duration after) {
    // Every download's ticks fall on one beat (whole ticks of the clock), the nearest to `after` from now:
    // a hundred downloads then tick in one wake of the loop, not in a hundred wakes spread over each tick.
    auto at = Clock::now() + after;
    if (after > Clock::duration::zero()) {
        auto off = at.time_since_epoch() % after;
        at += off * 2 < after ? -off : after - off;
    }
    tick_timer_.expires_at(at);
    auto fired = [events = events_](std::error_code ec) {
        if (!ec) events->set_tick();
    };
    tick_timer_.async_wait(std::move(fired));
}

Task<RunOutcome> Driver::loop() {
    events_->set_tick();  // the first tick at once
    while (true) {
        if (live_->cancel.cancelled()) co_return co_await pause();
        std::vector<std::pair<std::uint32_t, WorkerExit>> exits;
        bool tick, moved;
        {
            std::lock_guard lock(events_->mutex);
            exits.swap(events_->exits);
            tick = std::exchange(events_->tick, false);
            moved = std::exchange(events_->moved, false);
        }
        for (auto& [n, exit] : exits) handle_exit(n, std::move(exit));
        if (!exits.empty() || tick || moved) {
            auto done = tick_work();
            if (done.step != Step::Done) {
                auto out = co_await finish_tick(done);
                if (out) co_return std::move(*out);
            }
        }
        // A late tick delays the following ones instead of firing a burst.
        if (tick) arm_tick(t_.tick);
        co_await events_->wake.wait();
    }
}

void Driver::handle_exit(std::uint32_t n, WorkerExit exit) {
    --running_;
    ctl_->forget_connection(n);
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, WorkerExit::Cancelled>) {
                ctl_->release(n);
            } else if constexpr (std::is_same_v<E, WorkerExit::Changed>) {
                changed_ = std::move(e.text);
                ctl_->cancel.cancel();
            } else if constexpr (std::is_same_v<E, WorkerExit::NoRanges>) {
                refused_ = true;
                if (e.cause) refused_cause_ = std::move(e.cause);
                ctl_->multi = false;
            } else if constexpr (std::is_same_v<E, WorkerExit::Failed>) {
                live_->log("Connection {n} stopped: {error}", e.text, {{"n", std::to_string(n + 1)}});
                if (running_ > 0) {
                    live_->connections = running_;
                    growth_block_ = Clock::now() + t_.growth_pause_after_failure;
                }
                last_failure_ = std::pair{std::move(e.text), e.fatal};
            } else if constexpr (std::is_same_v<E, WorkerExit::Surplus>) {
                auto cap = std::max<std::uint32_t>(running_, 1);
                auto old = live_->connections.exchange(cap);
                if (old > cap) {
                    live_->log("The server refused another connection ({error}); continuing with {n}", e.text,
                               {{"n", std::to_string(cap)}});
                }
                growth_block_ = Clock::now() + t_.growth_pause_after_refusal;
            }
        },
        exit.kind);
}

Driver::Tick Driver::tick_work() {
    if (changed_) return {.step = Step::Changed};

    ctl_->statuses_since(statuses_seen_, statuses_);
    const auto& statuses = statuses_;
    std::vector<SegmentInfo> view;
    std::uint64_t downloaded = 0;
    std::uint64_t largest = 0;
    bool all_complete;
    {
        auto locked = ctl_->segs->lock();
        const auto& table = *locked;
        view.reserve(table.segments().size());
        std::uint32_t index = 0;
        next_speed_.clear();
        for (const auto& s : table.segments()) {
            std::uint64_t speed = 0;
            auto it = std::lower_bound(seg_speed_.begin(), seg_speed_.end(), s.id,
                                       [](const SegSpeed& e, std::uint32_t id) { return e.id < id; });
            if (it != seg_speed_.end() && it->id == s.id) {
                double delta = s.done > it->done ? static_cast<double>(s.done - it->done) : 0.0;
                speed = static_cast<std::uint64_t>(0.6 * static_cast<double>(it->speed) + 0.4 * 4.0 * delta);
            }
            next_speed_.push_back({s.id, s.done, speed});
            SegmentInfo info;
            info.index = index++;
            info.start = s.start;
            info.end = s.end;
            info.downloaded = s.done;
            if (s.complete()) {
                info.active = false;
                info.state_text = say("Completed");
                info.speed = s.worker ? speed : 0;
            } else if (s.worker) {
                info.active = true;
                auto st = statuses.find(s.id);
                info.state_text = st != statuses.end() ? st->second : say("Connecting...");
                info.speed = speed;
            } else {
                info.active = false;
                info.state_text = say("Waiting");
                info.speed = 0;
            }
            info.state = info.state_text->english();
            view.push_back(std::move(info));
            downloaded += s.done;
        }
        std::sort(next_speed_.begin(), next_speed_.end(),
                  [](const SegSpeed& a, const SegSpeed& b) { return a.id < b.id; });
        seg_speed_.swap(next_speed_);
        all_complete = table.all_complete();
        largest = table.largest_remaining();
    }

    std::optional<std::uint64_t> total = size_;
    if (!total && all_complete) total = downloaded;
    auto now = Clock::now();
    meter_.add(downloaded, now);
    auto speed = meter_.rate(meter_.now_window());
    std::optional<std::uint64_t> eta;
    if (total) {
        auto avg = meter_.rate(meter_.average_window());
        if (avg == 0) avg = speed;
        if (avg >= 16) eta = (*total > downloaded ? *total - downloaded : 0) / avg;
    }
    auto running = running_;
    auto waiting = retry_wait(view);
    const bool show_wait = waiting || waiting_shown_;
    waiting_shown_ = waiting.has_value();
    live_->update_progress([&](Progress& p) {
        if (show_wait) {
            p.status = waiting ? std::optional(waiting->english()) : std::nullopt;
            p.status_text = std::move(waiting);
        }
        p.downloaded = downloaded;
        p.total = total;
        p.speed = speed;
        p.eta = eta;
        p.running = running;
        p.segments = std::move(view);
        p.phase = DownloadStatus::Downloading;
    });

    Tick tick{.now = now, .downloaded = downloaded, .largest = largest};
    if (all_complete) {
        tick.step = Step::Complete;
    } else if (due(now, last_checkpoint_, t_.checkpoint_every)) {
        last_checkpoint_ = now;
        written_back_ = downloaded;
        tick.step = Step::Checkpoint;
    } else {
        if (downloaded >= written_back_ + kWritebackEvery) start_writeback(downloaded);
        tick.step = steer_or_restart(tick);
    }
    return tick;
}

Driver::Step Driver::steer_or_restart(const Tick& tick) {
    if (running_ == 0) return Step::Restart;
    auto& pb = *live_->playback;
    auto readers = pb.readers();
    bool player = pb.active() || !readers.empty();
    std::uint64_t r0 = readers.empty() ? 0 : readers.front();
    steer(tick.now, player, r0, readers);
    grow(tick.now, tick.largest);
    return Step::Done;
}

Task<std::optional<RunOutcome>> Driver::finish_tick(Tick tick) {
    auto step = tick.step;
    if (step == Step::Changed) {
        ctl_->cancel.cancel();
        co_await drain();
        co_return RunOutcome{RunOutcome::Changed{*changed_}};
    }
    if (step == Step::Complete) co_return co_await complete();
    if (step == Step::Checkpoint) {
        auto r = co_await checkpoint(size_);
        if (!r) live_->log("Cannot flush the file to disk, progress not saved: {error}", r.error());
        step = steer_or_restart(tick);
    }
    if (step == Step::Restart) co_return co_await restart(tick.downloaded);
    co_return std::nullopt;
}

Task<std::optional<RunOutcome>> Driver::restart(std::uint64_t downloaded) {
    {
        auto locked = ctl_->segs->lock();
        locked->release_all();
    }
    if (refused_)
        co_return RunOutcome{RunOutcome::RangesRefused{
            Failure(FailureKind::RangesRefused, std::string(kRangesRefusedText)), std::move(refused_cause_)}};
    if (last_failure_) {
        if (downloaded > best_) {
            best_ = downloaded;
            rounds_ = 0;
        }
        if (last_failure_->second || rounds_ >= 2) {
            auto r = co_await checkpoint(size_);
            if (!r) live_->log("Cannot flush the file to disk, progress not saved: {error}", r.error());
            co_return RunOutcome{RunOutcome::Failed{last_failure_->first}};
        }
        ++rounds_;
    }
    auto seg = ctl_->take_work(next_conn_, ctl_->multi.load());
    if (!seg) {
        co_return RunOutcome{
            RunOutcome::Failed{last_failure_ ? last_failure_->first
                                             : Failure::words("no work left but the file is incomplete")}};
    }
    start_worker(next_conn_, *seg);
    co_return std::nullopt;
}

Task<RunOutcome> Driver::complete() {
    ctl_->cancel.cancel();
    co_await drain();
    std::uint64_t total;
    {
        auto locked = ctl_->segs->lock();
        total = locked->done_total();
    }
    auto r = co_await checkpoint(total);
    if (!r) {
        auto said = r.error().retold("cannot write the downloaded data to disk: " + r.error().text);
        co_return RunOutcome{RunOutcome::Failed{std::move(said)}};
    }
    live_->log(say("Download finished: {size} bytes", {{"size", std::to_string(total)}}));
    co_return RunOutcome{RunOutcome::Completed{part_path_, total}};
}

Task<RunOutcome> Driver::pause() {
    ctl_->cancel.cancel();
    co_await drain();
    auto r = co_await checkpoint(size_);
    if (!r) live_->log("Cannot flush the file to disk, progress not saved: {error}", r.error());
    live_->log(say("Paused"));
    co_return RunOutcome{RunOutcome::Paused{}};
}

Task<void> Driver::drain() {
    while (true) {
        std::vector<std::pair<std::uint32_t, WorkerExit>> exits;
        {
            std::lock_guard lock(events_->mutex);
            exits.swap(events_->exits);
        }
        for (auto& [n, exit] : exits) {
            --running_;
            ctl_->forget_connection(n);
        }
        if (running_ == 0) co_return;
        co_await events_->wake.wait();
    }
}

// A part file no later run can take up is of no use once its run failed: it goes rather than hold its
// space (a full disk stays full otherwise). The workers are gone; dropping the control block closes it.
Task<void> Driver::drop_part() {
    ctl_.reset();
    auto remove = [path = part_path_] {
        std::error_code ec;
        return std::filesystem::remove(path, ec);
    };
    if (co_await rt::blocking(std::move(remove)))
        live_->log(say("Removed the partial file, since this download cannot be resumed"));
}

Task<std::expected<void, Failure>> Driver::checkpoint(std::optional<std::uint64_t> total) {
    if (auto lane = host_->checkpoint_lane()) co_return co_await lane->save(ctl_, total);
    auto job = [ctl = ctl_, total] { return flush_checkpoint(*ctl, total); };
    co_return co_await rt::blocking(std::move(job));
}

void Driver::start_writeback(std::uint64_t downloaded) {
    if (writeback_busy_->exchange(true)) return;  // the one started before is still running
    written_back_ = downloaded;
    auto job = [ctl = ctl_] { ctl->part().start_writeback(); };
    auto kick = [](decltype(job) work, std::shared_ptr<std::atomic<bool>> busy) -> Task<void> {
        co_await rt::blocking(std::move(work));
        *busy = false;
    };
    asio::co_spawn(strand_, kick(std::move(job), writeback_busy_), asio::detached);
}

std::uint64_t Driver::steer(Instant now, bool player, std::uint64_t r0,
                            const std::vector<std::uint64_t>& readers) {
    auto min_split = ctl_->min_split.load();
    if (!ctl_->multi.load() || !player) return min_split;
    auto n = target();
    auto share = meter_.rate(3s) / std::max<std::uint32_t>(running_, 1);
    min_split = std::clamp<std::uint64_t>(2 * share, kPlayerSplitMin, kPlayerSplitMax);
    ctl_->min_split = min_split;
    for (auto r : readers) {
        if (running_ >= n && now - last_steal_ < t_.steal_wait) continue;
        std::optional<std::uint32_t> seg;
        std::optional<std::pair<std::uint32_t, std::uint64_t>> victim;
        {
            auto locked = ctl_->segs->lock();
            seg = locked->prepare_read(r);
            if (seg && running_ >= n) victim = locked->farthest_worker(r, readers);
            if (seg) {
                if (Seg* s = locked->find(*seg)) s->worker = next_conn_;
            }
        }
        if (!seg) continue;
        if (running_ >= n) {
            last_steal_ = now;
            if (victim) ctl_->cancel_connection(victim->first);
        }
        start_worker(next_conn_, *seg);
    }
    if (due(now, last_rebalance_, t_.rebalance_every)) {
        auto window = min_split * n;
        std::optional<std::pair<std::uint32_t, std::uint64_t>> far;
        bool found = false;
        {
            auto locked = ctl_->segs->lock();
            const auto& table = *locked;
            far = table.farthest_worker(r0, readers);
            if (far && far->second > window) {
                auto big = 2 * std::max(min_split, SegTable::kMinSplit);
                for (const auto& s : table.segments()) {
                    if (!s.end || s.complete() || *s.end < r0 || s.position() >= r0 + window) continue;
                    if (!s.worker || s.remaining() >= big) {
                        found = true;
                        break;
                    }
                }
            }
        }
        if (found) {
            last_rebalance_ = now;
            ctl_->cancel_connection(far->first);
            std::optional<std::uint32_t> seg;
            {
                auto locked = ctl_->segs->lock();
                seg = locked->take_work_near(next_conn_, r0, min_split, true);
            }
            if (seg) start_worker(next_conn_, *seg);
        }
    }
    return min_split;
}

void Driver::grow(Instant now, std::uint64_t largest_remaining) {
    auto n = target();
    if (!ctl_->multi.load() || running_ >= n || now < growth_block_ ||
        !due(now, last_growth_, t_.growth_every))
        return;
    if (largest_remaining < SegTable::kMinSplit) return;
    auto data = ctl_->last_data();
    if (data.size() < running_) return;
    for (const auto& [c, at] : data) {
        if (now - at >= t_.growth_data_within) return;
    }
    last_growth_ = now;
    auto k = std::min(n - running_, std::max<std::uint32_t>(running_, 1));
    for (std::uint32_t i = 0; i < k; ++i) {
        auto seg = ctl_->take_work(next_conn_, true);
        if (!seg) break;
        start_worker(next_conn_, *seg);
    }
}

}  // namespace

Task<RunOutcome> run_segmented(std::shared_ptr<Source> source, std::shared_ptr<EngineHost> host,
                               std::shared_ptr<Live> live, std::uint64_t id, RunOptions options, bool single,
                               std::optional<ResumeState> resume) {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    // Everything of one run (driver and timers) runs on one strand; each worker gets its own.
    auto strand = asio::make_strand(ex);
    auto driver = std::make_unique<Driver>(strand, std::move(source), std::move(host), std::move(live), id,
                                           options, single, std::move(resume));
    auto run = [](std::unique_ptr<Driver> d) -> Task<RunOutcome> { co_return co_await d->run(); };
    co_return co_await asio::co_spawn(strand, run(std::move(driver)), asio::use_awaitable);
}

}  // namespace jorv::core::engine
