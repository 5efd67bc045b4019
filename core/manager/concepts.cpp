// The concepts the engine object composes: the manager's side of each (the mediator it declares). Callers
// that use one concept alone reach it through Inner's accessor; what is left here decides with one.
#include <atomic>

#include "core/adds/adds.hpp"
#include "core/manager/grabber_runs.hpp"
#include "core/manager/records.hpp"

namespace jorv::core {

namespace {

// A concept that decides on the downloads reaches them, the settings and the clocks as the engine's.
template <class Host>
class EngineRecords : public Host {
  public:
    // Keeps a reference and owns nothing, so the engine has to outlive the side. Settings are
    // fetched anew on each call, which lets a concept see a change without being told of it.
    explicit EngineRecords(Inner& inner) : inner_(inner) {}
    Records& records() override { return inner_.records(); }
    Settings settings() override { return inner_.settings(); }
    TimeSource& time() override { return inner_.time(); }

  protected:
    Inner& inner_;
};

// The queues' way into the engine: they decide which download comes next, and the launch, the
// saving and the events happen through here.
class QueueSide : public EngineRecords<QueueRunner::Mediator> {
  public:
    using EngineRecords::EngineRecords;
    bool service_locked() override { return inner_.service_locked(); }
    bool shutting_down() override { return inner_.shutting_down(); }
    void launch(std::uint64_t id, std::string queue) override { inner_.launch(id, std::move(queue)); }
    void save_download(const DownloadRecord& rec) override { inner_.store().save_download(rec); }
    void save_queues(const std::vector<Queue>& queues) override { inner_.store().save_queues(queues); }
    void emit(CoreEvent event) override { inner_.emit(std::move(event)); }
    void begin_when_done(WhenDoneAction action, bool force, std::string label) override {
        inner_.when_done().begin(action, force, std::move(label));
    }
    // Handed over as a task of the engine, so the queue runner does not wait for the check.
    void sync_check(std::uint64_t id) override { inner_.spawn_task(inner_.sync_check(id)); }
};

// What the end of a run needs: the record is saved, its segments cleared, the outcome counted, and
// the queues pumped so that the next download can take the place.
class RunSide : public EngineRecords<RunEnd::Mediator> {
  public:
    using EngineRecords::EngineRecords;
    void save_download(const DownloadRecord& rec) override { inner_.store().save_download(rec); }
    void clear_segments(std::uint64_t id) override { inner_.store().clear_segments(id); }
    // The run's last checkpoint is the finish's own record: written already, or kept.
    bool progress_stored() override { return finish_stored(inner_.store(), std::nullopt); }
    util::NameReservations::Reservation claim_unique(const std::filesystem::path& folder,
                                                     std::string_view name, std::uint64_t id) override {
        // The reservation goes back to the caller, who holds the name through it. The engine and
        // the id go along because the search for a free name has to know whose name it is.
        return inner_.names().claim_unique(folder, name, inner_, id);
    }
    void emit(CoreEvent event) override { inner_.emit(std::move(event)); }
    bool playing(std::uint64_t id) override { return inner_.play().is_open(id); }
    void run_ended(std::uint64_t id, std::shared_ptr<PlayHandle> handle) override {
        inner_.play().update_handle(id, std::move(handle));
    }
    void begin_when_done(WhenDoneAction action, bool force, std::string label) override {
        inner_.when_done().begin(action, force, std::move(label));
    }
    bool counting() override { return inner_.stats().has_state(); }
    void count_failed(std::string_view category) override { inner_.stats().note_failed(category); }
    void count_completed() override { inner_.stats().note_completed(); }
    void pump_queues() override { inner_.queues().pump(); }
    void flush_ended_run() override { inner_.change_flush().flush_ended_run(); }
};

// Carries the countdown's decisions out: it stops the work, can lift that stop again, and hands
// the chosen action to the power runner given at construction.
class WhenDoneSide : public WhenDoneCountdown::Mediator {
  public:
    WhenDoneSide(Inner& inner, PowerRunner power, std::atomic<bool>& shutting_down)
        : inner_(inner), power_(std::move(power)), shutting_down_(shutting_down) {}
    void emit(CoreEvent event) override { inner_.emit(std::move(event)); }
    TimeSource& time() override { return inner_.time(); }
    void spawn(Task<void> task) override { inner_.spawn_task(std::move(task)); }
    void stop_work() override { inner_.shutdown(); }
    // Lowers the flag and nothing more; downloads that `stop_work` ended are not started again
    // here.
    void resume_work() override { shutting_down_.store(false, std::memory_order_seq_cst); }
    std::size_t running() override { return inner_.active_count(); }
    const rt::CancelToken& closing() override { return inner_.closing(); }
    std::expected<void, std::string> power(WhenDoneAction action, bool force) override {
        return power_(action, force);
    }

  private:
    Inner& inner_;
    const PowerRunner power_;
    // The engine's flag that the countdown's stop of work set (through `shutdown`).
    std::atomic<bool>& shutting_down_;
};

// Turns a change of the remote status into work on the engine: the relay is paused or freed,
// downloads are stopped or brought back, and the status is kept in the store's key-value table.
class RemoteSide : public RemoteStatus::Mediator {
  public:
    explicit RemoteSide(Inner& inner) : inner_(inner) {}
    std::optional<std::string> stored(std::string_view key) override { return inner_.store().get_kv(key); }
    std::int64_t wall_ms() override { return inner_.time().wall_ms(); }
    void lock_changed(bool locked) override { inner_.relay().set_paused(locked); }
    void resume_paused_downloads() override {
        // A list naming queues only waits for the next unlock.
        if (!inner_.load_resume_list("remote_status_resume").downloads.empty()) inner_.spawn_status_resume();
    }
    void store(std::string_view key, std::string_view value) override { inner_.store().set_kv(key, value); }
    // Stops in a fixed order: first `stop_all`, then a pause for the downloads that still have a
    // run, then the grabber runs and the countdown. With 3 and 8 running and 3 without a run after
    // `stop_all`, the pause gets 8 alone.
    void pause_work() override {
        inner_.stop_all();
        std::vector<std::uint64_t> still;
        {
            // The ids are gathered under the records' mutex and the pause is called once it is
            // free, so `pause` may lock the records itself.
            auto& r = inner_.records();
            std::lock_guard lock(r.mutex);
            for (const auto& [id, slot] : r.slots)
                if (slot.run) still.push_back(id);
        }
        if (!still.empty()) inner_.pause(still);
        inner_.grabber_runs().stop_all();
        // A countdown left alone could still carry out its action after the work was merely
        // paused.
        inner_.when_done().cancel();
    }
    void push_config() override { inner_.relay().push_config(inner_.settings()); }
    void emit(ServiceLock view) override {
        inner_.emit(CoreEvent{CoreEvent::ServiceLockChanged{std::move(view)}});
    }
    void spawn_status_resume() override { inner_.spawn_status_resume(); }

  private:
    Inner& inner_;
};

// A concept's tasks run as the engine's, on its clocks, until it closes.
template <class Host>
class EngineTasks : public Host {
  public:
    // Tasks get the engine's cancel token through `closing`, and the engine must outlive the side,
    // which holds it by reference.
    explicit EngineTasks(Inner& inner) : inner_(inner) {}
    TimeSource& time() override { return inner_.time(); }
    const rt::CancelToken& closing() override { return inner_.closing(); }
    void spawn(AsyncOp<void> task) override { inner_.spawn_task(std::move(task)); }

  protected:
    Inner& inner_;
};

class RemoteRunner : public EngineTasks<RemoteStatus::Runner> {
  public:
    using EngineTasks::EngineTasks;
    std::expected<http::Client, std::string> client(std::chrono::milliseconds limit) override {
        // Built on each call from the settings of the moment, so a changed proxy counts from the
        // next client on. The engine itself is passed as the lookup for secrets, since the
        // settings carry no passwords.
        return http::service_client(inner_.settings().proxy, inner_, limit, true);
    }
    // Notes what runs now so that it can be resumed later. With download 4 started by hand, and 7
    // started by the running queue `q`, the list holds download 4 and queue `q`; listing 7 as well
    // would start it twice over. Both parts are read under one lock, so they describe the same
    // moment.
    ResumeList running() override {
        ResumeList list;
        auto& r = inner_.records();
        std::lock_guard lock(r.mutex);
        // A download a queue started comes back through its queue.
        for (const auto& [id, slot] : r.slots)
            if (slot.run && !slot.run_queue) list.downloads.push_back(id);
        // A running queue is listed even when none of its downloads has a run at this moment.
        for (const auto& q : r.queues)
            if (q.queue.running) list.queues.push_back(q.queue.id);
        return list;
    }
};

// The engine is the secret lookup as well, so `secrets` hands out the engine itself.
class StatsSide : public EngineTasks<StatsTasks::Mediator> {
  public:
    using EngineTasks::EngineTasks;
    Settings settings() override { return inner_.settings(); }
    const SecretLookup& secrets() override { return inner_; }
};

// Lets links that wait for an answer become downloads: they are added, matched with a waiting
// address refresh, or started through the engine.
class PendingSide final : public PendingMediator {
  public:
    PendingSide(Inner& inner, AddressRefresh& refresh) : inner_(inner), refresh_(refresh) {}
    bool service_locked() const override { return inner_.service_locked(); }
    bool shows_file_info() const override { return inner_.settings().show_file_info_dialog; }
    SteadyTime steady_now() const override { return inner_.time().steady_now(); }
    void emit(CoreEvent event) const override { inner_.emit(std::move(event)); }
    std::expected<std::uint64_t, Failure> add(AddRequest request) override {
        return inner_.add(std::move(request));
    }
    std::optional<std::uint64_t> refresh_with(const AddRequest& request) override {
        return refresh_.answer(request);
    }
    void start_queue(const std::string& id) override { inner_.start_queue(id); }
    // The interface has no result to return, so a refused start is written to the log; the links
    // stay added.
    void start(const std::vector<std::uint64_t>& ids) override {
        if (auto started = inner_.start(ids); !started)
            manager_log().info("the added links were not started: {}", started.error().text);
    }

  private:
    Inner& inner_;
    AddressRefresh& refresh_;
};

// Gives a download a fresh address from a new request: `take_address` writes it into the record,
// and `start` is a call of its own.
class RefreshSide : public AddressRefresh::Mediator {
  public:
    explicit RefreshSide(Inner& inner) : inner_(inner) {}
    SteadyTime steady_now() override { return inner_.time().steady_now(); }
    std::optional<DownloadRecord> record(std::uint64_t id) override { return inner_.record(id); }
    void emit(CoreEvent event) override { inner_.emit(std::move(event)); }
    // Works in two steps: the record changes under the lock, then the copy is saved without it. An
    // id with no slot leaves the copy empty, and nothing is written.
    void take_address(std::uint64_t id, const AddRequest& request) override {
        std::optional<DownloadRecord> copy;
        {
            auto& r = inner_.records();
            std::lock_guard lock(r.mutex);
            if (auto* slot = r.find(id)) {
                auto& rec = slot->record;
                rec.url = request.url;
                // Belongs to the old address; kept, it would stand beside a `url` it did not come
                // from.
                rec.final_url.reset();
                // A header value that is missing or does not pass the check leaves the record's
                // present one in place, so a request without cookies does not wipe the stored
                // ones.
                if (auto v = adds::header_value_ok(request.referer)) rec.referer = v;
                if (auto v = adds::header_value_ok(request.cookies)) rec.cookies = v;
                if (auto v = adds::header_value_ok(request.user_agent)) rec.user_agent = v;
                // The failure came from the old address, so it is cleared with it.
                set_failure(rec, std::nullopt);
                copy = rec;
                // Puts the id into the set that the next `FlushSide::take` empties, which is how
                // the new address gets shown.
                r.mark_changed(id);
            }
        }
        // Saved from the copy, so the write to the database does not hold up others who need the
        // records.
        if (copy) inner_.store().save_download(*copy);
    }
    void start(std::uint64_t id) override { (void)inner_.start({id}); }

  private:
    Inner& inner_;
};

class FlushSide : public EngineTasks<ChangeFlush::Mediator> {
  public:
    using EngineTasks::EngineTasks;
    // Empties the marks and builds the views under one lock: a change made later is marked for the
    // next take, and none falls between the two. With 3 and 5 changed and 5 and 9 active, the
    // views are those of 3, 5 and 9.
    ChangeFlush::Changes take() override {
        ChangeFlush::Changes out;
        auto& r = inner_.records();
        std::lock_guard lock(r.mutex);
        auto ids = std::exchange(r.changed, {});
        // Active downloads are shown on each take without being marked, since their progress moves
        // on by itself.
        ids.insert(r.active.begin(), r.active.end());
        out.items.reserve(ids.size());
        for (auto id : ids) {
            // A download may be gone by the time its mark is read; it then has no slot and gets no
            // view.
            if (auto* slot = r.find(id)) out.items.push_back(record_view(*slot));
        }
        out.removed = std::exchange(r.removed, {});
        // The queues travel as a whole list or not at all: an empty optional means no change,
        // while an empty list means that there are no queues left.
        if (r.queues_changed) {
            r.queues_changed = false;
            out.queues.emplace();
            for (const auto& q : r.queues) out.queues->push_back(q.queue);
        }
        // Tells the flush whether downloads are still active, whose views the next take would
        // carry even without a mark.
        out.active = !r.active.empty();
        return out;
    }
    void emit(CoreEvent event) override { inner_.emit(std::move(event)); }
};

// The regular chores. Saves that failed and a lost database are each handled by a task with its
// own flag: the call here raises it, the task lowers it, and calls in between do nothing.
class ChoresSide : public EngineTasks<Housekeeping::Mediator> {
  public:
    ChoresSide(Inner& inner, QueueRunner& queues) : EngineTasks(inner), queues_(queues) {}
    void queue_tick() override { queues_.tick(); }
    void pump_queues() override { queues_.pump(); }
    void prune_pending() override { inner_.prune_pending(); }
    void ready_tick() override { inner_.play().ready_tick(inner_); }
    // The engine, and with it the store, lives until the task has ended.
    void back_up() override { inner_.spawn_task(back_up_store(inner_.store())); }
    // On the blocking pool, one try at a time: a try on a full disk may wait for the journal's readers.
    void retry_saves() override {
        // The order matters: `exchange` raises the flag, so it may run only when a task will
        // follow that lowers it. Asked first, a healthy store would leave the flag up and block
        // later tries.
        if (!inner_.store().failing() || retrying_.exchange(true)) return;
        inner_.spawn_task(retry_store(inner_.store(), retrying_));
    }

    // On the blocking pool, one at a time: the copy reads the whole database.
    void replace_lost_store() override {
        // The same order as in `retry_saves`: the flag goes up only once the store is known to be
        // lost.
        if (!inner_.store().lost() || replacing_.exchange(true)) return;
        inner_.spawn_task(replace_store(inner_, *this));
    }

  private:
    QueueRunner& queues_;

    // Told once each time the file is lost: when the list and every kept change are written again, and
    // when a try failed before. Written anew with changes still kept, the failure is what stays told; the
    // store says "saved" once they are written.
    static Task<void> replace_store(Inner& inner, ChoresSide& side) {
        using Replaced = Inner::Replaced;
        auto job = [&inner] { return inner.replace_lost_store(); };
        auto done = co_await rt::blocking(std::move(job));
        // Lowers `told_lost_`, so a later loss of the file is told anew.
        if (done && *done == Replaced::Saved) {
            side.told_lost_ = false;
            inner.emit(CoreEvent{CoreEvent::SavingChanged{false, false, {}, true}});
        } else if (done && *done == Replaced::Kept) {
            // When the loss was told before, that failure still stands and no second event is
            // sent; otherwise the store's own state is told. Either way the flag ends lowered.
            if (!std::exchange(side.told_lost_, false)) {
                auto state = inner.store().save_state();
                inner.emit(CoreEvent{CoreEvent::SavingChanged{true, state.disk_full, state.error, true}});
            }
        } else if (!done && !std::exchange(side.told_lost_, true)) {
            // The first failed try is logged and told, the following ones are silent: three
            // failures in a row give one log line and one event.
            manager_log().error("the database is gone from the data folder: {}", done.error());
            inner.emit(CoreEvent{CoreEvent::SavingChanged{true, false, done.error(), true}});
        }
        // Comes last, after `told_lost_` has been used. Lowered earlier, it would let a second
        // replacement start and touch that plain bool at the same time.
        side.replacing_ = false;
    }
    static Task<void> back_up_store(Store& store) {
        auto job = [&store] { store.daily_backup(); };
        co_await rt::blocking(std::move(job));
    }
    static Task<void> retry_store(Store& store, std::atomic<bool>& retrying) {
        // The result is not needed: the next `retry_saves` asks the store again whether it is
        // failing.
        auto job = [&store] { (void)store.retry_kept(); };
        co_await rt::blocking(std::move(job));
        // Lowered after the job has ended, so two tries do not overlap.
        retrying = false;
    }

    std::atomic<bool> retrying_{false};
    std::atomic<bool> replacing_{false};
    // Touched by one replacement at a time.
    bool told_lost_ = false;
};

}  // namespace

// This and the functions below hand out the sides by their interfaces; the classes stay private to
// this place. The caller owns the side, and the engine must outlive it.
std::unique_ptr<QueueRunner::Mediator> queue_runner_side(Inner& inner) {
    return std::make_unique<QueueSide>(inner);
}

std::unique_ptr<RunEnd::Mediator> run_end_side(Inner& inner) {
    return std::make_unique<RunSide>(inner);
}

// `shutting_down` has to be the very flag that the engine's shutdown raises, or `resume_work`
// would lower another one. It is held by reference.
std::unique_ptr<WhenDoneCountdown::Mediator> when_done_side(Inner& inner, PowerRunner power,
                                                            std::atomic<bool>& shutting_down) {
    return std::make_unique<WhenDoneSide>(inner, std::move(power), shutting_down);
}

std::unique_ptr<RemoteStatus::Mediator> remote_status_side(Inner& inner) {
    return std::make_unique<RemoteSide>(inner);
}

std::unique_ptr<RemoteStatus::Runner> remote_status_runner(Inner& inner) {
    return std::make_unique<RemoteRunner>(inner);
}

std::unique_ptr<StatsTasks::Mediator> stats_tasks_side(Inner& inner) {
    return std::make_unique<StatsSide>(inner);
}

// `refresh` is held by reference too, so it must live as long as the side.
std::unique_ptr<PendingMediator> pending_side(Inner& inner, AddressRefresh& refresh) {
    return std::make_unique<PendingSide>(inner, refresh);
}

std::unique_ptr<AddressRefresh::Mediator> address_refresh_side(Inner& inner) {
    return std::make_unique<RefreshSide>(inner);
}

std::unique_ptr<ChangeFlush::Mediator> change_flush_side(Inner& inner) {
    return std::make_unique<FlushSide>(inner);
}

// Takes the queue runner directly, and it must outlive the side that ticks and pumps it.
std::unique_ptr<Housekeeping::Mediator> housekeeping_side(Inner& inner, QueueRunner& queues) {
    return std::make_unique<ChoresSide>(inner, queues);
}

// ---- the one refusal of new work, which the queues' start shares with adds and grabber runs ----------

bool Inner::service_locked() const {
    return remote_->locked();
}

// Callers ask this before they begin anything new. It looks at the service lock alone; work that
// already runs is not touched.
std::expected<void, Failure> Inner::admit_work() const {
    if (service_locked()) return refuse(FailureKind::ServicePaused);
    return {};
}

// The lock is asked first, so a refused start never reaches the queue runner. Success means that
// the lock let the call through and says nothing about the id.
std::expected<void, Failure> Inner::start_queue(const std::string& id) {
    if (auto admitted = admit_work(); !admitted) return admitted;
    queues_->start(id);
    return {};
}

}  // namespace jorv::core
