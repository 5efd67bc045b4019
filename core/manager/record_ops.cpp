// Reading and deleting downloads, the address refresh and the path check.
#include <algorithm>

#include "core/manager/records.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

namespace {

// A deleted download's part file and work folder, and with `delete_files` its finished file.
void remove_files(const DownloadRecord& rec, bool delete_files) {
    // Errors from the calls below land in `ec` and are dropped, so a file that is already gone or
    // cannot be removed neither throws nor stops the remaining steps.
    std::error_code ec;
    if (rec.temp_path) fs::remove(*rec.temp_path, ec);
    auto final_path = fs::path(rec.save_dir) / rec.file_name;
    auto work = fs::path(final_path.string() + ".jorvpart.d");
    // The status is that of the entry itself, so a link with this name is left alone even when it
    // points to a folder. For a file saved as /a/film.mkv the work folder is
    // /a/film.mkv.jorvpart.d.
    if (fs::is_directory(fs::symlink_status(work, ec))) fs::remove_all(work, ec);
    // An unfinished download leaves whatever stands under its final name, even with `delete_files`
    // set.
    if (delete_files && rec.status == DownloadStatus::Completed) fs::remove(final_path, ec);
}

}  // namespace

std::uint64_t Inner::next_id() const {
    std::lock_guard lock(records_->mutex);
    return records_->next_id;
}

std::vector<DownloadInfo> Inner::list() const {
    std::lock_guard lock(records_->mutex);
    std::vector<DownloadInfo> out;
    out.reserve(records_->slots.size());
    for (const auto& [id, slot] : records_->slots) out.push_back(record_view(slot));
    return out;
}

std::size_t Inner::download_count() const {
    std::lock_guard lock(records_->mutex);
    return records_->slots.size();
}

// The visitor runs with the records lock held, so it must not call back into a method that takes
// that lock. One view is refilled for each slot: a reference kept past the call shows the next
// download's data.
std::size_t Inner::each_view(const std::function<void(const DownloadInfo&)>& visit) const {
    std::lock_guard lock(records_->mutex);
    DownloadInfo view;
    for (const auto& [id, slot] : records_->slots) {
        fill_view(slot, view);
        visit(view);
    }
    return records_->slots.size();
}

std::size_t Inner::each_tally(const std::function<void(const DownloadTally&)>& visit) const {
    std::lock_guard lock(records_->mutex);
    for (const auto& [id, slot] : records_->slots) {
        const auto& r = slot.record;
        DownloadTally tally{r.status, r.category, r.queue_id, 0};
        // A running download is tallied by its live phase and speed instead of the status in its
        // record; without a run the speed stays 0.
        if (slot.run) {
            slot.run->read_progress([&tally](const Progress& p) {
                tally.status = p.phase;
                tally.speed = p.speed;
            });
        }
        visit(tally);
    }
    return records_->slots.size();
}

// Visits one page in ascending id order and returns whether more follow. `after` itself is left
// out and need not exist any more: with ids 3, 5 and 9, `after` 3 and limit 1, it visits 5 and
// returns true because of 9.
bool Inner::each_view_after(std::uint64_t after, std::size_t limit,
                            const std::function<void(const DownloadInfo&)>& visit) const {
    std::lock_guard lock(records_->mutex);
    DownloadInfo view;
    auto it = records_->slots.upper_bound(after);
    for (; it != records_->slots.end() && limit > 0; ++it, --limit) {
        fill_view(it->second, view);
        visit(view);
    }
    return it != records_->slots.end();
}

std::optional<DownloadRecord> Inner::record(std::uint64_t id) const {
    std::lock_guard lock(records_->mutex);
    if (auto* slot = records_->find(id)) return slot->record;
    return std::nullopt;
}

namespace {

void set_log(DownloadDetail& d, const std::vector<std::string>& lines,
             const std::vector<std::optional<Text>>& texts) {
    d.log = lines;
    d.log_texts = texts;
    // The texts must pair with the lines by index, so a shorter list is padded with empty entries
    // and a longer one is cut.
    d.log_texts.resize(lines.size());
}

void set_log(DownloadDetail& d, const std::vector<LogLine>& lines) {
    d.log.reserve(lines.size());
    d.log_texts.reserve(lines.size());
    for (const auto& l : lines) {
        d.log.push_back(l.line);
        d.log_texts.push_back(l.text);
    }
}

}  // namespace

namespace {

std::optional<BatchPlace> batch_place(const DownloadSlot& slot) {
    if (!slot.batch) return std::nullopt;
    const auto& members = slot.batch->members;
    auto at = std::find(members.begin(), members.end(), slot.record.id);
    if (at == members.end()) return std::nullopt;
    // The place counts from 1: id 8 among members 7, 8, 9 gives place 2 of 3.
    return BatchPlace{static_cast<std::uint64_t>(at - members.begin()) + 1, members.size()};
}

}  // namespace

// Answers in two steps: everything held in memory is copied under the records lock, then the
// stored segments are added for a download without a run. `running` carries the choice out of the
// locked block, so segments come either from the live run or from the store, not from both.
std::optional<DownloadDetail> Inner::detail(std::uint64_t id) const {
    DownloadDetail d;
    bool running;
    {
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (!slot) return std::nullopt;
        d.info = record_view(*slot);
        running = slot->run != nullptr;
        if (running) {
            d.segments = slot->run->progress().segments;
            set_log(d, slot->run->log_entries());
        } else {
            set_log(d, slot->log, slot->log_texts);
        }
        const auto& r = slot->record;
        d.user_agent = r.user_agent;
        d.user = r.user;
        d.media_label = r.media_label;
        d.has_cookies = r.cookies && !r.cookies->empty();
        d.has_post_data = r.post_data.has_value();
        d.completion = r.completion;
        d.batch = batch_place(*slot);
    }
    if (!running) {
        // Read after the lock is let go: the store is never called with the records lock held.
        std::uint32_t index = 0;
        for (const auto& row : store_->load_segments(id)) {
            SegmentInfo s;
            s.index = index++;
            s.start = row.start;
            s.end = row.end;
            s.downloaded = row.downloaded;
            // `end` is the last byte's position, inclusive. A row from 0 to 99 with 100 bytes is
            // complete, since 0 + 100 > 99; with 99 bytes it is stopped. A row without an end
            // cannot be judged and shows as stopped.
            s.state_text =
                row.end && row.start + row.downloaded > *row.end ? say("Complete") : say("Stopped");
            s.state = s.state_text->english();
            d.segments.push_back(std::move(s));
        }
    }
    return d;
}

// Takes the downloads out of memory under the lock first, then works through the store, files and
// secrets with the moved-out records once the lock is free.
void Inner::delete_downloads(const std::vector<std::uint64_t>& ids, bool delete_files) {
    std::vector<DownloadRecord> gone;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        for (auto id : ids) {
            auto it = r.slots.find(id);
            // Unknown ids are skipped, and so is the second mention of a repeated id, whose slot
            // is already erased by then.
            if (it == r.slots.end()) continue;
            // The run is reached through the slot, so it has to be cancelled before the slot is
            // erased.
            if (it->second.run) it->second.run->cancel.cancel();
            r.removed.push_back(id);
            // The record is moved out before the erase, which ends the life of the slot and makes
            // `it` unusable.
            gone.push_back(std::move(it->second.record));
            r.slots.erase(it);
            // Must follow the erase: refile() then finds no slot for the id and drops its address
            // and path entries from the index.
            r.refile(id);
        }
        // A queue must not keep the id of a deleted download, so each item list is filtered
        // against the records just taken out.
        for (auto& q : r.queues) {
            auto before = q.queue.items.size();
            std::erase_if(q.queue.items, [&gone](std::uint64_t item) {
                return std::any_of(gone.begin(), gone.end(),
                                   [item](const DownloadRecord& g) { return g.id == item; });
            });
            if (q.queue.items.size() != before) r.queues_changed = true;
        }
    }
    for (const auto& rec : gone) {
        // The files go only once the record is gone from the store too: a delete that is kept and never
        // saved brings the download back at the next start, and it must find its files there.
        store_->delete_download(rec.id, [rec, delete_files] { remove_files(rec, delete_files); });
        secrets_->remove("download:" + std::to_string(rec.id));
    }
    // Runs after the locked block because the runner takes the records lock itself, and that mutex
    // cannot be locked twice by one thread. It also runs when no id matched.
    queues_->persist();
}

std::size_t Inner::delete_completed() {
    // The ids are gathered first and the lock released, since delete_downloads() takes the same
    // lock and erases from the map being walked. The finished files stay on disk.
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& [id, slot] : records_->slots) {
            if (slot.record.status == DownloadStatus::Completed) ids.push_back(id);
        }
    }
    delete_downloads(ids, false);
    return ids.size();
}

// Completed downloads do not count as holding their path. Without an `own_id`, as for a download
// not yet added, every unfinished one is compared.
bool Inner::path_taken_by_other(std::optional<std::uint64_t> own_id, const fs::path& path) const {
    std::lock_guard lock(records_->mutex);
    return records_->path_taken(own_id, path);
}

bool Inner::own_part_file(std::optional<std::uint64_t> own_id, const fs::path& part) const {
    if (!own_id) return false;
    std::lock_guard lock(records_->mutex);
    auto* slot = records_->find(*own_id);
    if (!slot || !slot->record.temp_path) return false;
    fs::path own(*slot->record.temp_path);
    // The plain comparison comes first; util::same_path is asked only when the two spellings
    // differ.
    return own == part || util::same_path(own, part);
}

bool Inner::path_is_free(std::uint64_t id, const fs::path& path) const {
    // No lock is held here, which leaves the helper free to call the locking checks above on this
    // object.
    return util::path_is_free(path, *this, id);
}

}  // namespace jorv::core
