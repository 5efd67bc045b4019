// Stopping runs: pausing, waiting for a run to end, stopping everything, and starting again in bulk.
#include "core/manager/records.hpp"
#include "core/net/pac.hpp"
#include "core/platform.hpp"

namespace jorv::core {

// A running download is only told to cancel, and its record is left alone here. A queued or failed
// one has no run to end, so it becomes Stopped at once. Copies are collected under the lock and
// written to the store after it is released, so that saving does not hold up other users of the
// records.
void Inner::pause(const std::vector<std::uint64_t>& ids) {
    std::vector<DownloadRecord> to_save;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        for (auto id : ids) {
            if (auto* slot = r.find(id)) {
                auto& rec = slot->record;
                if (slot->run) {
                    slot->run->cancel.cancel();
                } else if (rec.status == DownloadStatus::Queued || rec.status == DownloadStatus::Failed) {
                    rec.status = DownloadStatus::Stopped;
                    to_save.push_back(rec);
                }
                // Held only in a queue that is running, since the hold belongs to that queue's
                // current run.
                if (rec.queue_id) {
                    if (auto* q = r.queue(*rec.queue_id); q && q->queue.running) q->held.insert(id);
                }
            }
            records_->mark_changed(id);
        }
    }
    for (const auto& rec : to_save) store_->save_download(rec);
}

// Looks up to 400 times, 25 ms apart, so about 10 seconds. An unknown id counts as stopped; false
// means that the time ran out or the engine is closing. The lock is released before each wait, as
// the run needs the records to end.
Task<bool> Inner::wait_stopped(std::uint64_t id) {
    auto self = shared_from_this();
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(records_->mutex);
            auto* slot = records_->find(id);
            if (!slot || !slot->run) co_return true;
        }
        if (!co_await sleep_for(*time_, std::chrono::milliseconds(25), *closing_)) co_return false;
    }
    co_return false;
}

void Inner::stop_all() {
    std::vector<std::string> queues;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& q : records_->queues) {
            if (q.queue.running) queues.push_back(q.queue.id);
        }
    }
    // Queues go first, so that they do not fill the places of the downloads paused below. Both
    // steps work on collected ids, with the records lock released.
    for (const auto& q : queues) queues_->stop(q);
    std::vector<std::uint64_t> running;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& [id, slot] : records_->slots) {
            if (slot.run) running.push_back(id);
        }
    }
    pause(running);
}

void Inner::shutdown() {
    // Set before the sweep, so that code which checks it after the runs were cancelled already
    // sees the shutdown.
    shutting_down_.store(true, std::memory_order_seq_cst);
    {
        std::lock_guard lock(records_->mutex);
        for (auto& [id, slot] : records_->slots) {
            if (slot.run) slot.run->cancel.cancel();
        }
    }
    // A download still waiting for its proxy script would hold the quit until the fetch times out.
    pac::abort_fetches();
}

std::expected<void, Failure> Inner::resume_all() {
    if (auto admitted = admit_work(); !admitted) return admitted;
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& [id, slot] : records_->slots) {
            // Queued downloads are left out, as is a cancelled one whose run has not ended yet.
            if (!slot.run && (slot.record.status == DownloadStatus::Stopped ||
                              slot.record.status == DownloadStatus::Failed)) {
                ids.push_back(id);
            }
        }
    }
    return start(ids);
}

std::size_t Inner::active_count() const {
    std::lock_guard lock(records_->mutex);
    std::size_t n = 0;
    // A cancelled run still counts until its task has ended.
    for (const auto& [id, slot] : records_->slots) n += slot.run ? 1 : 0;
    return n;
}

std::expected<void, std::string> platform_power_action(WhenDoneAction action, bool force) {
    return platform::power_action(action, force);
}

}  // namespace jorv::core
