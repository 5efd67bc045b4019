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
    inner_->count_bytes(n);
}

std::expected<fs::path, std::string> Host::on_first_response(std::uint64_t id, const FirstResponse& first,
                                                             const SegTable& fresh) {
    auto settings = inner_->settings();
    auto rec = inner_->record(id);
    if (!rec) return std::unexpected(std::string("download was removed"));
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
        bool exists = fs::exists(fs::symlink_status(path, ec));
        bool taken = inner_->path_taken_by_other(id, path);
        util::NameReservations::Reservation held;
        if (replacing || (!taken && exists && settings.duplicate_action == DuplicateAction::Overwrite)) {
            final_path = path;
        } else {
            held = inner_->names().claim_unique(save_dir, name, *inner_, id);
            final_path = held.path();
        }
        auto& r = inner_->records();
        std::unique_lock lock(r.mutex);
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
    auto rows = table.to_stored();
    DownloadRecord copy;
    auto& r = inner_->records();
    {
        std::lock_guard lock(r.mutex);
        auto* slot = r.find(id);
        if (!slot) return;
        engine::take_checkpoint(slot->record, total, table);
        copy = slot->record;
    }
    inner_->store().save_progress(copy, rows);
    bool gone;
    {
        std::lock_guard lock(r.mutex);
        gone = r.find(id) == nullptr;
    }
    if (gone) inner_->store().delete_download(id);
}

}  // namespace jorv::core
