/*
 * Carries a running fetch's callbacks over to the state shared through `inner_`. The first
 * response settles the file's name and folder, and checkpoints then copy the engine's progress
 * into the records. Both follow one order: change the record under the records mutex, copy it, let
 * the mutex go, and only then write the copy to the store, so that database work never holds up
 * other users of the records.
 */
#include "core/manager/engine_host.hpp"

#include "core/adds/plan.hpp"
#include "core/engine/policy.hpp"
#include "core/manager/records.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

Limiter& Host::limiter() {
    return inner_->limiter();
}

void Host::count_bytes(std::uint64_t n) {
    inner_->queues().count_bytes(n);
}

// Returns the part path to write to, not the final one. Fails when the record is already gone at
// the start.
std::expected<fs::path, Failure> Host::on_first_response(std::uint64_t id, const FirstResponse& first,
                                                         const SegTable& fresh) {
    auto settings = inner_->settings();
    auto rec = inner_->record(id);
    if (!rec) return std::unexpected(Failure::words("download was removed"));
    bool replacing;
    {
        std::lock_guard lock(inner_->records().mutex);
        replacing = inner_->records().replace_on_finish.contains(id);
    }
    auto planned =
        adds::replan(*rec, {first.file_name, first.final_url, first.mime_type}, settings, replacing);
    const std::string& name = planned.file_name;
    const std::string& category = planned.category;
    const std::string& save_dir = planned.folder;

    // The name is settled under the records lock; a path another download took meanwhile is renumbered.
    fs::path final_path;
    DownloadRecord copy;
    bool saved = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = fs::path(save_dir) / name;
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link at the path counts as an
        // existing file too.
        bool exists = fs::exists(fs::symlink_status(path, ec));
        bool taken = inner_->path_taken_by_other(id, path);
        // Declared outside the branch so that the reservation lasts until the record itself
        // carries the name.
        util::NameReservations::Reservation held;
        // Overwrite covers files on disk, not other downloads' paths: an existing file no download
        // claims is kept as the target, while one another download holds sends this one to
        // claim_unique for a free name.
        if (replacing || (!taken && exists && settings.duplicate_action == DuplicateAction::Overwrite)) {
            final_path = path;
        } else {
            held = inner_->names().claim_unique(save_dir, name, *inner_, id);
            final_path = held.path();
        }
        auto& r = inner_->records();
        std::unique_lock lock(r.mutex);
        // Checked again under the lock, since the path was chosen without it; a clash starts a new
        // attempt.
        if (!replacing && r.path_taken(id, final_path)) continue;
        auto* slot = r.find(id);
        if (!slot) break;
        auto& s = slot->record;
        engine::take_first_response(s, first, util::part_path(final_path));
        s.file_name = path_text(final_path.filename());
        s.category = category;
        s.save_dir = save_dir;
        copy = s;
        inner_->records().mark_changed(id);
        saved = true;
        break;
    }
    if (saved) {
        // The new validators go in with the fresh table, so that a crash from here on can never resume
        // old bytes against the new file.
        auto rows = fresh.to_stored();
        inner_->store().save_progress(copy, rows);
    }
    return util::part_path(final_path);
}

void Host::checkpoint(std::uint64_t id, std::optional<std::uint64_t> total, const SegTable& table) {
    const DueCheckpoint due{.id = id, .total = total, .table = &table};
    checkpoints({&due, 1});
}

// Tables become rows before the lock is taken, to keep it short. A removed record is skipped, so
// `copies` and `saves` match each other but not `due`: with ids 4, 5, 6 and 5 gone, they hold 4
// and 6, with rows[0] and rows[2].
void Host::checkpoints(std::span<const DueCheckpoint> due) {
    std::vector<std::vector<StoredSegment>> rows;
    rows.reserve(due.size());
    for (const auto& d : due) rows.push_back(d.table->to_stored());
    std::vector<DownloadRecord> copies;
    std::vector<Store::Checkpoint> saves;
    copies.reserve(due.size());
    saves.reserve(due.size());
    auto& r = inner_->records();
    {
        std::lock_guard lock(r.mutex);
        for (std::size_t i = 0; i < due.size(); ++i) {
            auto* slot = r.find(due[i].id);
            if (!slot) continue;
            engine::take_checkpoint(slot->record, due[i].total, *due[i].table);
            copies.push_back(slot->record);
            saves.push_back({.rec = nullptr, .segments = rows[i]});
        }
    }
    // Addresses are taken only once `copies` has stopped growing, as a reallocation would leave
    // them dangling.
    for (std::size_t i = 0; i < saves.size(); ++i) saves[i].rec = &copies[i];
    inner_->store().save_progress_all(saves);
    // A download removed while its checkpoint was being written must not come back with it.
    std::vector<std::uint64_t> gone;
    {
        std::lock_guard lock(r.mutex);
        for (const auto& c : copies)
            if (r.find(c.id) == nullptr) gone.push_back(c.id);
    }
    for (auto id : gone) inner_->store().delete_download(id);
}

std::shared_ptr<CheckpointLane> Host::checkpoint_lane() {
    return inner_->checkpoint_lane();
}

}  // namespace jorv::core
