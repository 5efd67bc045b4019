// What the player reads of the records: a download's snapshot and run, the downloads in play order, and
// the switch to play order.
#include "core/engine/engine.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/records.hpp"

namespace jorv::core {

// View, record and run are copied under one lock, so the three belong to the same moment. The
// shared pointer keeps the run alive for the caller.
std::optional<Inner::PlaySnapshot> Inner::play_snapshot(std::uint64_t id) const {
    std::lock_guard lock(records_->mutex);
    auto* slot = records_->find(id);
    if (!slot) return std::nullopt;
    return PlaySnapshot{record_view(*slot), slot->record, slot->run};
}

// Null means either an unknown id or a download without a run.
std::shared_ptr<Live> Inner::run_of(std::uint64_t id) const {
    std::lock_guard lock(records_->mutex);
    auto* slot = records_->find(id);
    return slot ? slot->run : nullptr;
}

// Follows the order of the slots and leaves out marked downloads that have no run.
std::vector<Inner::PlayRun> Inner::play_order_runs() const {
    std::vector<PlayRun> out;
    std::lock_guard lock(records_->mutex);
    for (const auto& [id, slot] : records_->slots)
        if (slot.record.play_while_downloading && slot.run) out.push_back({id, slot.record, slot.run});
    return out;
}

// Returns false only for an unknown id; a download already marked is saved again.
bool Inner::set_play_order(std::uint64_t id) {
    std::optional<DownloadRecord> changed;
    {
        std::lock_guard lock(records_->mutex);
        if (auto* slot = records_->find(id)) {
            slot->record.play_while_downloading = true;
            records_->mark_changed(id);
            changed = slot->record;
        }
    }
    // Saves a copy made under the lock, so the records are not held during the write.
    if (changed) store_->save_download(*changed);
    return changed.has_value();
}

}  // namespace jorv::core
