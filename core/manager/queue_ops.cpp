// Queues as the engine runs them: their operations, the pump that starts their items, the data quota
// and the scheduler.
#include <fmt/format.h>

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

// Hands out copies made under the records lock, so a caller can read them while the live queues go
// on changing.
std::vector<Queue> Inner::list_queues() const {
    std::lock_guard lock(records_->mutex);
    std::vector<Queue> out;
    for (const auto& q : records_->queues) out.push_back(q.queue);
    return out;
}

// Marks the queues as changed and copies them under the lock, then saves the copy with the lock
// released. It takes the records mutex itself, so callers here end their own locked block first;
// calling it inside one would lock the same mutex twice.
void Inner::persist_queues() {
    std::vector<Queue> copy;
    {
        std::lock_guard lock(records_->mutex);
        records_->queues_changed = true;
        for (const auto& q : records_->queues) copy.push_back(q.queue);
    }
    store_->save_queues(copy);
}

// A name that is blank after trimming becomes "New queue". The new queue goes to the end of the
// list, idle and without items, and is saved before the copy is returned.
Queue Inner::create_queue(std::string_view name) {
    Queue q;
    auto t = trimmed(name);
    q.name = t.empty() ? "New queue" : t;
    q.id = "q-" + util::random_hex(4);
    q.files_at_once = 4;
    q.max_retries = 10;
    {
        std::lock_guard lock(records_->mutex);
        QueueRt added;
        added.queue = q;
        records_->queues.push_back(std::move(added));
    }
    persist_queues();
    return q;
}

// Takes over just the editable settings. Fields not assigned here, such as the running flag, keep
// their live values whatever the caller passes. The result is the queue as stored, after the
// limits below, so it can differ from what was given.
std::expected<Queue, std::string> Inner::update_queue(const Queue& given) {
    Queue out;
    {
        std::lock_guard lock(records_->mutex);
        auto* rt = records_->queue(given.id);
        if (!rt) return std::unexpected(std::string("no such queue"));
        auto& q = rt->queue;
        if (auto t = trimmed(given.name); !t.empty()) q.name = t;
        // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 50 becomes 32.
        // Retries have only an upper bound, so 0 is kept and means that a failed item is not tried
        // again within the same run of the queue.
        q.files_at_once = std::clamp<std::uint32_t>(given.files_at_once, 1, 32);
        q.max_retries = std::min<std::uint32_t>(given.max_retries, 1000);
        q.schedule = given.schedule;
        q.when_done = given.when_done;
        q.start_on_launch = given.start_on_launch;
        // The sync queue must have an interval of at least a minute: no value gives 60, and 0
        // gives 1. Other queues store the value as given.
        if (q.id == queues::kSync)
            q.sync_every_minutes = std::max<std::uint32_t>(given.sync_every_minutes.value_or(60), 1);
        else
            q.sync_every_minutes = given.sync_every_minutes;
        // Only a reordering of exactly the current items is taken.
        auto a = q.items;
        auto b = given.items;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        // Both sorted copies must match, so with items 1, 2, 3 the order 3, 1, 2 is taken while 3,
        // 1 is ignored. A caller holding an outdated list therefore cannot drop or bring back
        // items; the rest of its update still applies.
        if (a == b) q.items = given.items;
        out = q;
    }
    persist_queues();
    return out;
}

// Deletes a queue but keeps its downloads, which merely lose their link to it.
std::expected<void, std::string> Inner::delete_queue(const std::string& id) {
    if (id == queues::kMain || id == queues::kSync) {
        return std::unexpected(std::string("built-in queues cannot be deleted"));
    }
    // This has to come before the erase, because halt_queue finds the queue and its items by id.
    // For an idle or unknown id it does nothing, and the lookup below then reports the unknown
    // one.
    stop_queue(id);
    std::vector<DownloadRecord> to_save;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        auto it = std::find_if(r.queues.begin(), r.queues.end(),
                               [&id](const QueueRt& q) { return q.queue.id == id; });
        if (it == r.queues.end()) return std::unexpected(std::string("no such queue"));
        // Copied because the erase destroys the queue that owns the list.
        auto items = it->queue.items;
        r.queues.erase(it);
        for (auto item : items) {
            if (auto* slot = r.find(item)) {
                slot->record.queue_id.reset();
                mark_changed(item);
                to_save.push_back(slot->record);
            }
        }
    }
    for (const auto& rec : to_save) store_->save_download(rec);
    persist_queues();
    return {};
}

// Moves downloads into a queue, or out of every queue when none is given. An unknown queue id
// returns before anything has changed.
void Inner::set_queue(const std::vector<std::uint64_t>& ids, const std::optional<std::string>& queue) {
    std::vector<DownloadRecord> to_save;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        QueueRt* target = nullptr;
        if (queue) {
            target = r.queue(*queue);
            if (!target) return;
        }
        // Taking the ids out of all queues first, the target included, keeps a download in one
        // queue at most. It also means that putting 1 back into its own queue 1, 2, 3 gives 2, 3,
        // 1.
        for (auto& q : r.queues) {
            std::erase_if(q.queue.items, [&ids](std::uint64_t item) {
                return std::find(ids.begin(), ids.end(), item) != ids.end();
            });
        }
        for (auto id : ids) {
            auto* slot = r.find(id);
            if (!slot) continue;
            if (target) {
                // The search guards against an id that occurs twice in the request; it is appended
                // once.
                if (std::find(target->queue.items.begin(), target->queue.items.end(), id) ==
                    target->queue.items.end()) {
                    target->queue.items.push_back(id);
                }
                slot->record.queue_id = *queue;
            } else {
                slot->record.queue_id.reset();
                // Without a queue nothing in the pump would pick the download up, so it must not
                // stay shown as waiting.
                if (slot->record.status == DownloadStatus::Queued)
                    slot->record.status = DownloadStatus::Stopped;
            }
            mark_changed(id);
            to_save.push_back(slot->record);
        }
    }
    for (const auto& rec : to_save) store_->save_download(rec);
    persist_queues();
}

// Reorders the chosen items while they keep their order among themselves. An unknown direction
// leaves the order as it is.
void Inner::move_in_queue(const std::string& queue, const std::vector<std::uint64_t>& ids,
                          std::string_view direction) {
    {
        std::lock_guard lock(records_->mutex);
        auto* rt = records_->queue(queue);
        if (!rt) return;
        auto& items = rt->queue.items;
        auto chosen = [&ids](std::uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
        if (direction == "up") {
            // Walking forward moves a chosen block one place as a whole: with B and C chosen, A B
            // C becomes B A C and then B C A. A chosen item already at the front, or right behind
            // such items, stays put, as its neighbour is chosen too.
            for (std::size_t i = 1; i < items.size(); ++i) {
                if (chosen(items[i]) && !chosen(items[i - 1])) std::swap(items[i], items[i - 1]);
            }
        } else if (direction == "down") {
            // The mirror image, walked from the back: with A and B chosen, A B C becomes A C B and
            // then C A B. The test runs before the decrement, so an empty or one-item list never
            // enters the body.
            for (std::size_t i = items.size(); i-- > 1;) {
                if (chosen(items[i - 1]) && !chosen(items[i])) std::swap(items[i], items[i - 1]);
            }
        } else if (direction == "top") {
            std::stable_partition(items.begin(), items.end(), chosen);
        } else if (direction == "bottom") {
            std::stable_partition(items.begin(), items.end(),
                                  [&chosen](std::uint64_t id) { return !chosen(id); });
        }
    }
    persist_queues();
}

// Does nothing while the service is locked or when the queue already runs. The locked part only
// prepares the items; the pump at the end launches them.
void Inner::start_queue(const std::string& id) {
    if (service_locked()) return;
    std::string name;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        auto* rt = r.queue(id);
        if (!rt || rt->queue.running) return;
        rt->queue.running = true;
        rt->held.clear();
        // The repeat rule in queue_tick measures its interval from this moment, not from when the
        // queue finished.
        rt->started_at = time_->steady_now();
        name = rt->queue.name;
        for (auto item : rt->queue.items) {
            auto* slot = r.find(item);
            if (!slot) continue;
            // Each start gives the items their full number of retries again. Stopped and failed
            // items without a run go back to waiting, while completed ones keep their status.
            slot->record.queue_failures = 0;
            if (!slot->run && (slot->record.status == DownloadStatus::Stopped ||
                               slot->record.status == DownloadStatus::Failed)) {
                slot->record.status = DownloadStatus::Queued;
            }
            mark_changed(item);
        }
    }
    persist_queues();
    emit(CoreEvent{CoreEvent::QueueStarted{id, name}});
    pump_queues();
}

// The caller must hold the records mutex and cancel the collected runs after releasing it. False
// means that the queue is unknown or was not running, and nothing was touched.
bool Inner::halt_queue(const std::string& id, std::vector<std::shared_ptr<Live>>& cancel) {
    auto& r = *records_;
    auto* rt = r.queue(id);
    if (!rt || !rt->queue.running) return false;
    rt->queue.running = false;
    // Clearing this ends the repeats: queue_tick restarts only a queue whose flag is still set. A
    // queue that finishes by itself in the pump keeps it.
    rt->by_schedule = false;
    for (auto item : rt->queue.items) {
        auto* slot = r.find(item);
        if (!slot) continue;
        if (slot->record.status == DownloadStatus::Queued) slot->record.status = DownloadStatus::Stopped;
        mark_changed(item);
        // A run that was launched outside this queue goes on, even though its download is listed
        // here.
        if (slot->run && slot->run_queue == id) cancel.push_back(slot->run);
    }
    return true;
}

void Inner::stop_queue(const std::string& id) {
    std::vector<std::shared_ptr<Live>> cancel;
    {
        std::lock_guard lock(records_->mutex);
        if (!halt_queue(id, cancel)) return;
    }
    // The shared pointers keep the runs alive after the lock is gone, so they can be cancelled
    // without holding it.
    for (auto& live : cancel) live->cancel.cancel();
    persist_queues();
}

// Gives the result of the last pump that got as far as the quota test; nothing is measured here.
bool Inner::quota_reached() const {
    std::lock_guard lock(quota_mutex_);
    return quota_reached_;
}

// The one place here that launches queue items. It settles the quota first, then walks the running
// queues under the records lock, noting what to launch and which queues are done, and acts on
// those notes after the lock is released.
void Inner::pump_queues() {
    if (service_locked() || shutting_down()) return;
    auto settings = this->settings();
    bool reached = false;
    bool warn = false;
    if (settings.quota.enabled && settings.quota.mb != 0) {
        std::lock_guard lock(quota_mutex_);
        auto window = std::chrono::hours(std::max<std::uint32_t>(settings.quota.hours, 1));
        auto used = quota_.used_within(window, time_->steady_now());
        // The hold begins at 98 percent of the quota. For 100 MB that is 104,857,600 bytes times
        // 0.98, or 102,760,448. The product is done in double, so a huge setting cannot overflow
        // an integer.
        reached = static_cast<double>(used) >= static_cast<double>(settings.quota.mb) * 1'048'576.0 * 0.98;
        // The flag makes the warning and the cancelling below happen once per crossing. Falling
        // under the limit clears it, so a later crossing warns again.
        if (!reached)
            quota_reached_ = false;
        else if (!quota_reached_)
            quota_reached_ = warn = true;
    } else {
        std::lock_guard lock(quota_mutex_);
        quota_reached_ = false;
    }
    if (warn) {
        emit(CoreEvent{
            CoreEvent::Toast{"warn", fmt::format("Download quota reached ({} MB in {} h): queues are paused",
                                                 settings.quota.mb, settings.quota.hours)}});
        std::vector<std::shared_ptr<Live>> cancel;
        {
            std::lock_guard lock(records_->mutex);
            for (auto& [id, slot] : records_->slots) {
                // Runs without a queue are left alone; the quota holds back queues only.
                if (slot.run && slot.run_queue) cancel.push_back(slot.run);
            }
        }
        for (auto& live : cancel) live->cancel.cancel();
    }

    struct Finished {
        std::string id, name;
        WhenDone when_done;
    };
    const auto now_ms = time_->wall_ms();
    std::vector<std::pair<std::uint64_t, std::string>> launches;
    std::vector<Finished> finished;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        for (auto& q : r.queues) {
            if (!q.queue.running) continue;
            const std::uint32_t limit = std::max<std::uint32_t>(q.queue.files_at_once, 1);
            std::uint32_t running = 0;
            bool waiting = false;
            std::vector<DownloadSlot*> candidates;
            for (auto item : q.queue.items) {
                auto* slot = r.find(item);
                if (!slot) continue;
                // Any item with a run takes up a place, whoever started it. With a limit of 4, two
                // runs and five candidates, two are launched and three are marked as waiting.
                if (slot->run) {
                    ++running;
                    continue;
                }
                if (q.held.contains(item)) continue;
                const auto& rec = slot->record;
                if (rec.status == DownloadStatus::Failed) {
                    // An item out of retries is passed over, so it does not keep the queue from
                    // finishing.
                    if (rec.queue_failures >= q.queue.max_retries) continue;
                    if (rec.last_try_at && now_ms - *rec.last_try_at < 30'000) {
                        // A failed item rests for 30 seconds after its last try. The flag keeps
                        // the queue running meanwhile, and a later pump makes the item a
                        // candidate.
                        waiting = true;
                        continue;
                    }
                    candidates.push_back(slot);
                } else if (rec.status != DownloadStatus::Completed) {
                    candidates.push_back(slot);
                }
            }
            if (running > 0 || !candidates.empty() || waiting) {
                // Under the quota hold the queue stays running but launches nothing. A queue with
                // no work left still finishes below.
                if (reached) continue;
                for (auto* slot : candidates) {
                    if (running < limit) {
                        launches.emplace_back(slot->record.id, q.queue.id);
                        ++running;
                    } else if (slot->record.status != DownloadStatus::Queued) {
                        slot->record.status = DownloadStatus::Queued;
                        mark_changed(slot->record.id);
                    }
                }
            } else if (q.queue.id != queues::kSync) {
                // Nothing runs, waits or can be started. The sync queue is exempt, since it must
                // stay running for queue_tick to check its completed items.
                q.queue.running = false;
                // Any held item cancels the action set for the end; the queue still counts as
                // finished.
                WhenDone action = q.held.empty() ? q.queue.when_done : WhenDone{};
                finished.push_back(Finished{q.queue.id, q.queue.name, action});
                r.queues_changed = true;
            }
        }
    }
    for (auto& [id, queue] : launches) launch(id, queue);
    if (!finished.empty()) {
        persist_queues();
        for (auto& f : finished) {
            emit(CoreEvent{CoreEvent::QueueFinished{f.id, f.name}});
            if (f.when_done.action != WhenDoneAction::None)
                begin_when_done(f.when_done.action, f.when_done.force, f.name);
        }
    }
}

// Compares the local clock with each queue's schedule and picks completed sync items that are due
// for a check. Intervals use the steady clock, so setting the system clock does not stretch or
// shorten them.
void Inner::queue_tick() {
    const auto local = local_time(time_->wall_ms());
    const auto now = time_->steady_now();
    std::vector<std::string> starts, stops;
    std::vector<std::uint64_t> checks;
    {
        auto& r = *records_;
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
                // A start is due for a whole minute. Without the 61-second gap, a queue started at
                // 08:00:00 and finished at 08:00:10 would start again within 08:00.
                q.last_auto_start = now;
                q.by_schedule = true;
                starts.push_back(q.queue.id);
            } else if (q.queue.running && s.stop_enabled && stop && stop->first == local.hour &&
                       stop->second == local.minute &&
                       (!q.last_auto_stop || now - *q.last_auto_stop > std::chrono::seconds(60))) {
                q.last_auto_stop = now;
                stops.push_back(q.queue.id);
            } else if (!q.queue.running && s.repeat_enabled && q.by_schedule && s.repeat_every_minutes != 0 &&
                       q.started_at && now - *q.started_at >= std::chrono::minutes(s.repeat_every_minutes) &&
                       queues::in_window(s, local)) {
                // A repeat needs a queue started by its schedule, not stopped since, and a time
                // inside the window. Started at 08:00 with a repeat of 30 minutes and done at
                // 08:10, it starts again from 08:30.
                starts.push_back(q.queue.id);
            }
            if (q.queue.id == queues::kSync && q.queue.running) {
                auto interval =
                    q.queue.sync_every_minutes
                        ? std::chrono::seconds(std::max<std::uint32_t>(*q.queue.sync_every_minutes, 1) * 60)
                        : std::chrono::seconds(3600);
                for (auto item : q.queue.items) {
                    if (!completed.contains(item)) continue;
                    auto it = q.sync_checked.find(item);
                    if (it != q.sync_checked.end() && now - it->second < interval) continue;
                    // The time is noted when the check is handed out, not when it ends. An item
                    // without an entry is checked at once.
                    q.sync_checked[item] = now;
                    checks.push_back(item);
                }
            }
        }
    }
    // These calls lock the records themselves, so they wait until the block above has ended.
    for (const auto& id : starts) start_queue(id);
    for (const auto& id : stops) stop_queue(id);
    for (auto id : checks) spawn_task(sync_check(id));
}

}  // namespace jorv::core
