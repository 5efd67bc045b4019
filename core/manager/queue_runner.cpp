/*
 * Runs the download queues on the shared records, reaching the clock, the settings, storage and
 * the launching of downloads through the mediator. tick decides by the schedule which queues start
 * or stop, start prepares the items, pump launches them up to each queue's limit, and stop cancels
 * their runs. The records mutex guards queues and download slots, and a separate one guards the
 * byte count and the quota flag. Methods change state under the lock, collect what follows in
 * local lists, and save, launch, cancel or send events after releasing it.
 */
#include "core/manager/queue_runner.hpp"

#include "common/fmt.hpp"
#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "core/manager/records.hpp"
#include "core/util.hpp"

namespace jorv::core {

namespace {

std::string trimmed(std::string_view s) {
    return std::string(common::text::trim_white_space(s));
}

}  // namespace

QueueRunner::QueueRunner(std::unique_ptr<Mediator> mediator) : m_(std::move(mediator)) {}

// Feeds the count that hold_for_quota measures. It takes the quota mutex alone, so counting does
// not wait for work on the records.
void QueueRunner::count_bytes(std::uint64_t n) {
    std::lock_guard lock(quota_mutex_);
    quota_.add(n, m_->time().steady_now());
}

std::vector<Queue> QueueRunner::list() const {
    std::lock_guard lock(m_->records().mutex);
    std::vector<Queue> out;
    for (const auto& q : m_->records().queues) out.push_back(q.queue);
    return out;
}

// Saves a snapshot taken under the records lock, with the lock already released. Since it locks
// that mutex itself, it must be called after the caller's own locked block.
void QueueRunner::persist() {
    std::vector<Queue> copy;
    {
        std::lock_guard lock(m_->records().mutex);
        m_->records().queues_changed = true;
        for (const auto& q : m_->records().queues) copy.push_back(q.queue);
    }
    m_->save_queues(copy);
}

// Needs no valid name: blank text falls back to a default. The queue starts out idle and empty, at
// the end of the list.
Queue QueueRunner::create(std::string_view name) {
    Queue q;
    auto t = trimmed(name);
    q.name = t.empty() ? "New queue" : t;
    q.id = "q-" + util::random_hex(4);
    q.files_at_once = 4;
    q.max_retries = 10;
    {
        std::lock_guard lock(m_->records().mutex);
        QueueRt added;
        added.queue = q;
        m_->records().queues.push_back(std::move(added));
    }
    persist();
    return q;
}

// Copies the editable settings one by one, so live state such as the running flag cannot be
// overwritten by a caller's older copy. An unknown id is the one error; values out of range are
// adjusted and show up in the returned queue.
std::expected<Queue, std::string> QueueRunner::update(const Queue& given) {
    Queue out;
    {
        std::lock_guard lock(m_->records().mutex);
        auto* rt = m_->records().queue(given.id);
        if (!rt) return std::unexpected(std::string("no such queue"));
        auto& q = rt->queue;
        if (auto t = trimmed(given.name); !t.empty()) q.name = t;
        q.files_at_once = std::clamp<std::uint32_t>(given.files_at_once, 1, 32);
        // Zero passes: pump then skips an item as soon as it has failed, until the next start puts
        // it back to waiting.
        q.max_retries = std::min<std::uint32_t>(given.max_retries, 1000);
        q.schedule = given.schedule;
        q.when_done = given.when_done;
        q.start_on_launch = given.start_on_launch;
        // tick divides the sync queue's checks by this interval, so it is never empty or zero
        // there: a missing value becomes 60 and 0 becomes 1.
        if (q.id == queues::kSync)
            q.sync_every_minutes = std::max<std::uint32_t>(given.sync_every_minutes.value_or(60), 1);
        else
            q.sync_every_minutes = given.sync_every_minutes;
        // Only a reordering of exactly the current items is taken.
        auto a = q.items;
        auto b = given.items;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        // Sorting the copies tells whether both lists hold the same ids. For 4, 7, 9 the order 9,
        // 4, 7 is accepted; a list lacking 7 is ignored, so an item added or removed in the
        // meantime is not undone.
        if (a == b) q.items = given.items;
        out = q;
    }
    persist();
    return out;
}

std::expected<void, std::string> QueueRunner::remove(const std::string& id) {
    if (id == queues::kMain || id == queues::kSync) {
        return std::unexpected(std::string("built-in queues cannot be deleted"));
    }
    // Must run while the queue still exists, as halt needs its item list to find the runs to
    // cancel. It also locks the records itself, hence its place before the block.
    stop(id);
    std::vector<DownloadRecord> to_save;
    {
        auto& r = m_->records();
        std::lock_guard lock(r.mutex);
        auto it = std::find_if(r.queues.begin(), r.queues.end(),
                               [&id](const QueueRt& q) { return q.queue.id == id; });
        if (it == r.queues.end()) return std::unexpected(std::string("no such queue"));
        // The list would vanish with the erased queue, so it is copied first.
        auto items = it->queue.items;
        r.queues.erase(it);
        for (auto item : items) {
            if (auto* slot = r.find(item)) {
                slot->record.queue_id.reset();
                r.mark_changed(item);
                to_save.push_back(slot->record);
            }
        }
    }
    // Saved from copies after the lock is released; the records themselves may already be changing
    // again.
    for (const auto& rec : to_save) m_->save_download(rec);
    persist();
    return {};
}

// Without a queue the downloads leave whichever queue they are in. The target is looked up before
// any removal, so an unknown one leaves everything as it was.
void QueueRunner::set_queue(const std::vector<std::uint64_t>& ids, const std::optional<std::string>& queue) {
    std::vector<DownloadRecord> to_save;
    {
        auto& r = m_->records();
        std::lock_guard lock(r.mutex);
        QueueRt* target = nullptr;
        if (queue) {
            target = r.queue(*queue);
            if (!target) return;
        }
        // Removing the ids everywhere first keeps each download in a single queue. Those already
        // in the target move to its end in the order of the request: 5, 6, 7 with 5 requested
        // becomes 6, 7, 5.
        for (auto& q : r.queues) {
            std::erase_if(q.queue.items, [&ids](std::uint64_t item) {
                return std::find(ids.begin(), ids.end(), item) != ids.end();
            });
        }
        for (auto id : ids) {
            auto* slot = r.find(id);
            // An id without a record has already been taken out of the queues above and is not
            // added again.
            if (!slot) continue;
            if (target) {
                if (std::find(target->queue.items.begin(), target->queue.items.end(), id) ==
                    target->queue.items.end()) {
                    target->queue.items.push_back(id);
                }
                slot->record.queue_id = *queue;
            } else {
                slot->record.queue_id.reset();
                // A waiting download would have no queue left to start it, so it becomes stopped.
                // Other states stay.
                if (slot->record.status == DownloadStatus::Queued)
                    slot->record.status = DownloadStatus::Stopped;
            }
            r.mark_changed(id);
            to_save.push_back(slot->record);
        }
    }
    for (const auto& rec : to_save) m_->save_download(rec);
    persist();
}

void QueueRunner::move(const std::string& queue, const std::vector<std::uint64_t>& ids,
                       std::string_view direction) {
    {
        std::lock_guard lock(m_->records().mutex);
        auto* rt = m_->records().queue(queue);
        if (!rt) return;
        auto& items = rt->queue.items;
        auto chosen = [&ids](std::uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
        if (direction == "up") {
            // Going forward, each chosen item swaps with an unchosen one before it, so a block
            // shifts by one place: 1 2 3 with 2 and 3 chosen becomes 2 1 3, then 2 3 1.
            for (std::size_t i = 1; i < items.size(); ++i) {
                if (chosen(items[i]) && !chosen(items[i - 1])) std::swap(items[i], items[i - 1]);
            }
        } else if (direction == "down") {
            // Going backward does the same towards the end: 1 2 3 with 1 and 2 chosen becomes 1 3
            // 2, then 3 1 2. A forward walk would carry a single chosen item all the way to the
            // end.
            for (std::size_t i = items.size(); i-- > 1;) {
                if (chosen(items[i - 1]) && !chosen(items[i])) std::swap(items[i], items[i - 1]);
            }
        } else if (direction == "top") {
            // The stable form keeps both the chosen and the other items in their previous order.
            std::stable_partition(items.begin(), items.end(), chosen);
        } else if (direction == "bottom") {
            std::stable_partition(items.begin(), items.end(),
                                  [&chosen](std::uint64_t id) { return !chosen(id); });
        }
    }
    persist();
}

// Has no effect on a queue already running, so its failure counts and held items are not reset
// midway.
void QueueRunner::start(const std::string& id) {
    if (m_->service_locked()) return;
    std::string name;
    {
        auto& r = m_->records();
        std::lock_guard lock(r.mutex);
        auto* rt = r.queue(id);
        if (!rt || rt->queue.running) return;
        rt->queue.running = true;
        // Held items are skipped by pump, so a fresh start has to release them.
        rt->held.clear();
        rt->started_at = m_->time().steady_now();
        name = rt->queue.name;
        for (auto item : rt->queue.items) {
            auto* slot = r.find(item);
            if (!slot) continue;
            slot->record.queue_failures = 0;
            // An item that already has a run keeps its status; the run goes on and pump counts it
            // against the limit.
            if (!slot->run && (slot->record.status == DownloadStatus::Stopped ||
                               slot->record.status == DownloadStatus::Failed)) {
                slot->record.status = DownloadStatus::Queued;
            }
            r.mark_changed(item);
        }
    }
    // Saved and announced before pump, which may find nothing to do and report the queue as
    // finished straight away.
    persist();
    m_->emit(CoreEvent{CoreEvent::QueueStarted{id, name}});
    pump();
}

// Expects the records mutex to be held and takes no lock. It only collects the runs; cancelling
// them is left to the caller, once the mutex is free.
bool QueueRunner::halt(const std::string& id, std::vector<std::shared_ptr<Live>>& cancel) {
    auto& r = m_->records();
    auto* rt = r.queue(id);
    if (!rt || !rt->queue.running) return false;
    rt->queue.running = false;
    // A stopped queue is not to be repeated by tick, which asks for this flag. Finishing normally
    // in pump leaves it set.
    rt->by_schedule = false;
    for (auto item : rt->queue.items) {
        auto* slot = r.find(item);
        if (!slot) continue;
        if (slot->record.status == DownloadStatus::Queued) slot->record.status = DownloadStatus::Stopped;
        r.mark_changed(item);
        // Only runs launched for this queue are collected, not one that merely belongs to a listed
        // download.
        if (slot->run && slot->run_queue == id) cancel.push_back(slot->run);
    }
    return true;
}

void QueueRunner::stop(const std::string& id) {
    std::vector<std::shared_ptr<Live>> cancel;
    {
        std::lock_guard lock(m_->records().mutex);
        if (!halt(id, cancel)) return;
    }
    for (auto& live : cancel) live->cancel.cancel();
    persist();
}

// Reads the flag left by hold_for_quota, so it is as old as the last pump that reached that step.
bool QueueRunner::quota_reached() const {
    std::lock_guard lock(quota_mutex_);
    return quota_reached_;
}

// Whether the data quota holds the queues back; the first time it does, the user is told and the queues'
// runs stop.
bool QueueRunner::hold_for_quota(const Settings& settings) {
    bool reached = false;
    bool warn = false;
    if (settings.quota.enabled && settings.quota.mb != 0) {
        std::lock_guard lock(quota_mutex_);
        // A window of 0 hours is treated as one hour.
        auto window = std::chrono::hours(std::max<std::uint32_t>(settings.quota.hours, 1));
        auto used = quota_.used_within(window, m_->time().steady_now());
        // Two percent below the setting is already enough: 50 MB is 52,428,800 bytes, and the hold
        // starts at 51,380,224.
        reached = static_cast<double>(used) >= static_cast<double>(settings.quota.mb) * 1'048'576.0 * 0.98;
        // The flag remembers that the warning was given. While the quota stays reached, later
        // calls return true without another message or round of cancelling; dropping below it arms
        // the warning again.
        if (!reached)
            quota_reached_ = false;
        else if (!quota_reached_)
            quota_reached_ = warn = true;
    } else {
        std::lock_guard lock(quota_mutex_);
        // Turning the quota off, or setting it to 0 MB, lifts the hold at once.
        quota_reached_ = false;
    }
    if (warn) {
        m_->emit(CoreEvent{
            CoreEvent::Toast{"warn", fmt::format("Download quota reached ({} MB in {} h): queues are paused",
                                                 settings.quota.mb, settings.quota.hours)}});
        std::vector<std::shared_ptr<Live>> cancel;
        {
            std::lock_guard lock(m_->records().mutex);
            for (auto& [id, slot] : m_->records().slots) {
                if (slot.run && slot.run_queue) cancel.push_back(slot.run);
            }
        }
        for (auto& live : cancel) live->cancel.cancel();
    }
    return reached;
}

// Goes through every running queue, sorts its items into running, waiting and startable, then
// fills the free places or declares the queue finished. It can be called at any time, since places
// are counted afresh on each call.
void QueueRunner::pump() {
    if (m_->service_locked() || m_->shutting_down()) return;
    auto settings = m_->settings();
    // Asked before the records lock is taken, because this step may lock the records itself to
    // collect runs.
    bool reached = hold_for_quota(settings);

    struct Finished {
        std::string id, name;
        WhenDone when_done;
    };
    const auto now_ms = m_->time().wall_ms();
    std::vector<std::pair<std::uint64_t, std::string>> launches;
    std::vector<Finished> finished;
    {
        auto& r = m_->records();
        std::lock_guard lock(r.mutex);
        for (auto& q : r.queues) {
            if (!q.queue.running) continue;
            const std::uint32_t limit = std::max<std::uint32_t>(q.queue.files_at_once, 1);
            std::uint32_t running = 0;
            bool waiting = false;
            // These point into the shared records and are used only while the lock is held; what
            // must outlive it is copied into the launch list.
            std::vector<DownloadSlot*> candidates;
            for (auto item : q.queue.items) {
                auto* slot = r.find(item);
                if (!slot) continue;
                if (slot->run) {
                    ++running;
                    continue;
                }
                if (q.held.contains(item)) continue;
                // Started once its move ends, which pumps the queues again.
                if (slot->moving) {
                    // Without this, a queue whose last items are being moved would look finished
                    // and trigger its closing action too early.
                    waiting = true;
                    continue;
                }
                const auto& rec = slot->record;
                if (rec.status == DownloadStatus::Failed) {
                    // With 10 retries allowed, a count of 10 rules the item out for this run of
                    // the queue. It then no longer holds up the finish.
                    if (rec.queue_failures >= q.queue.max_retries) continue;
                    if (rec.last_try_at && now_ms - *rec.last_try_at < 30'000) {
                        // The 30-second rest after a try is not over, so the item is skipped but
                        // still counts as work left.
                        waiting = true;
                        continue;
                    }
                    candidates.push_back(slot);
                } else if (rec.status != DownloadStatus::Completed) {
                    candidates.push_back(slot);
                }
            }
            if (running > 0 || !candidates.empty() || waiting) {
                // The hold blocks new launches without stopping the queue, so it resumes by itself
                // in a pump after the quota frees up.
                if (reached) continue;
                for (auto* slot : candidates) {
                    // With 3 files at once and 1 running, the first two candidates in queue order
                    // are launched and the rest are shown as waiting.
                    if (running < limit) {
                        launches.emplace_back(slot->record.id, q.queue.id);
                        ++running;
                    } else if (slot->record.status != DownloadStatus::Queued) {
                        slot->record.status = DownloadStatus::Queued;
                        r.mark_changed(slot->record.id);
                    }
                }
            } else if (q.queue.id != queues::kSync) {
                // Reached when no item runs, waits or can be started, which includes an empty
                // queue. The sync queue never ends this way, because tick needs it running for its
                // checks.
                q.queue.running = false;
                // If any item was held during this run, the closing action is replaced by an empty
                // one, and only the finished event goes out.
                WhenDone action = q.held.empty() ? q.queue.when_done : WhenDone{};
                finished.push_back(Finished{q.queue.id, q.queue.name, action});
                r.queues_changed = true;
            }
        }
    }
    for (auto& [id, queue] : launches) m_->launch(id, queue);
    if (!finished.empty()) {
        // The cleared running flags are saved before the events and closing actions.
        persist();
        for (auto& f : finished) {
            m_->emit(CoreEvent{CoreEvent::QueueFinished{f.id, f.name}});
            if (f.when_done.action != WhenDoneAction::None)
                m_->begin_when_done(f.when_done.action, f.when_done.force, f.name);
        }
    }
}

// Expects to be called at least once a minute: starts and stops compare hour and minute, so a
// minute with no call is missed. Its decisions are gathered under the lock and carried out
// afterwards.
void QueueRunner::tick() {
    const auto local = local_time(m_->time().wall_ms());
    const auto now = m_->time().steady_now();
    std::vector<std::string> starts, stops;
    std::vector<std::uint64_t> checks;
    {
        auto& r = m_->records();
        std::lock_guard lock(r.mutex);
        std::unordered_set<std::uint64_t> completed;
        if (auto* sync = r.queue(queues::kSync); sync && sync->queue.running) {
            for (const auto& [id, slot] : r.slots) {
                if (slot.record.status == DownloadStatus::Completed) completed.insert(id);
            }
        }
        for (auto& q : r.queues) {
            const auto s = q.queue.schedule;
            auto stop = queues::parse_hhmm(s.stop_time);
            if (!q.queue.running && queues::start_due(s, local) &&
                (!q.last_auto_start || now - *q.last_auto_start >= std::chrono::seconds(61))) {
                // Ticks within the same minute see the same due time. The 61-second gap keeps a
                // queue that finished quickly from starting twice for it.
                q.last_auto_start = now;
                q.by_schedule = true;
                starts.push_back(q.queue.id);
            } else if (q.queue.running && s.stop_enabled && stop && stop->first == local.hour &&
                       stop->second == local.minute &&
                       (!q.last_auto_stop || now - *q.last_auto_stop > std::chrono::seconds(60))) {
                // The same guard for stops: a queue started by hand just after its scheduled stop,
                // still within that minute, is not stopped again.
                q.last_auto_stop = now;
                stops.push_back(q.queue.id);
            } else if (!q.queue.running && s.repeat_enabled && q.by_schedule && s.repeat_every_minutes != 0 &&
                       q.started_at && now - *q.started_at >= std::chrono::minutes(s.repeat_every_minutes) &&
                       queues::in_window(s, local)) {
                // Counted from the previous start: with 60 minutes, a queue begun at 09:00 may
                // start again from 10:00 if it is idle and the window is open. One still running
                // at that time starts on a later tick, after it ends.
                starts.push_back(q.queue.id);
            }
            if (q.queue.id == queues::kSync && q.queue.running) {
                auto interval =
                    q.queue.sync_every_minutes
                        ? std::chrono::seconds(std::max<std::uint32_t>(*q.queue.sync_every_minutes, 1) * 60)
                        : std::chrono::seconds(3600);
                for (auto item : q.queue.items) {
                    // Only completed downloads are checked for changes; unfinished ones are left
                    // to pump.
                    if (!completed.contains(item)) continue;
                    auto it = q.sync_checked.find(item);
                    if (it != q.sync_checked.end() && now - it->second < interval) continue;
                    // Stamped at once, so the next tick does not hand out the same check again.
                    // With 60 minutes the item comes up again after 3600 seconds.
                    q.sync_checked[item] = now;
                    checks.push_back(item);
                }
            }
        }
    }
    // start and stop lock the records and may pump or cancel, so they run here, outside the lock.
    for (const auto& id : starts) start(id);
    for (const auto& id : stops) stop(id);
    for (auto id : checks) m_->sync_check(id);
}

}  // namespace jorv::core
