// Changing and moving a download after it was added, and the synchronisation re-check of finished
// downloads in the sync queue.
#include <functional>
#include <tuple>
#include <utility>

#include "common/utf8.hpp"
#include "core/manager/change_plan.hpp"
#include "core/manager/file_moves.hpp"
#include "core/manager/records.hpp"
#include "core/platform.hpp"
#include "core/run_knobs.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

namespace {

std::unexpected<Failure> change_failure(std::string_view text) {
    return std::unexpected(Failure::words(std::string(text)));
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

bool same_place(const fs::path& a, const fs::path& b) {
    return a.native() == b.native() || a == b || util::same_path(a, b);
}

constexpr std::string_view kWorkSuffix = ".jorvpart.d";

bool is_work_folder(std::string_view temp) {
    return temp.size() > kWorkSuffix.size() && temp.ends_with(kWorkSuffix);
}

// Where the data of `rec` goes when its place becomes `target`; none when it has nothing on disk to move.
std::optional<moves::Intent> intent_for(const DownloadRecord& rec, const fs::path& target) {
    moves::Intent intent{.id = rec.id,
                         .finished = rec.status == DownloadStatus::Completed,
                         .folder = target.parent_path().string(),
                         .name = path_text(target.filename())};
    if (intent.finished) {
        intent.from = fs::path(rec.save_dir) / rec.file_name;
        // A finished file that is gone is not an error: only the record changes.
        if (!entry_exists(intent.from)) return std::nullopt;
        intent.to = target;
        return intent;
    }
    if (!rec.temp_path) return std::nullopt;
    intent.from = *rec.temp_path;
    // The stream and site tasks resume from the pieces in a folder named after the output.
    intent.to = is_work_folder(*rec.temp_path) ? fs::path(target.string() + std::string(kWorkSuffix))
                                               : util::part_path(target);
    return intent;
}

// The same rule as the settling at the next start, should a kill come first.
void drop_orphaned_move(Store& store, const std::optional<moves::Intent>& intent, std::uint64_t id) {
    if (!intent) return;
    moves::drop_orphan(*intent);
    moves::end(store, id);
}

// Runs at the end of the scope that holds it.
struct AtExit {
    std::function<void()> run;
    ~AtExit() {
        if (run) run();
    }
};

// The data of `rec` at `target`, the move noted in the store first so that the next start settles one a
// kill interrupted. None of each when it has nothing on disk to move.
std::expected<std::pair<std::optional<moves::Intent>, std::optional<platform::Placed>>, Failure> move_data(
    Store& store, const DownloadRecord& rec, const fs::path& target, platform::Replace replace) {
    auto intent = intent_for(rec, target);
    if (!intent) return std::pair{intent, std::optional<platform::Placed>()};
    if (!moves::begin(store, *intent))
        return change_failure("cannot move the download while its list cannot be saved");
    // A work folder not made yet (the run ended before its first piece) only changes its name.
    auto done = !intent->finished && is_work_folder(intent->from.native()) && !entry_exists(intent->from)
                    ? std::expected<platform::Placed, Failure>(platform::Placed::Renamed)
                    : moves::place(intent->from, intent->to, replace);
    if (!done) {
        moves::end(store, rec.id);
        // A full disk or a refused folder keeps its kind, so the window words it in the user's language.
        return std::unexpected(done.error().retold(
            (intent->finished ? "cannot move the file: " : "cannot move the partial file: ") +
            done.error().text));
    }
    return std::pair{intent, std::optional<platform::Placed>(*done)};
}

constexpr std::string_view kMoving = "the download is being moved; try again in a moment";

}  // namespace

// Reserved like an add's path, so a rename and an add at one moment never meet on one path. A file there is
// someone's, finished download or part alike: it is taken only when the caller said to replace it.
std::optional<util::NameReservations::Reservation> Inner::claim_new_place(std::uint64_t id,
                                                                          const fs::path& target,
                                                                          bool replace_file) {
    return names_.claim_with(
        [&](const util::PathClaims& view) -> std::optional<fs::path> {
            if ((!replace_file && entry_exists(target)) || view.path_taken_by_other(id, target))
                return std::nullopt;
            return target;
        },
        *this, id);
}

std::expected<DownloadInfo, Failure> Inner::update(std::uint64_t id, DownloadPatch patch, bool replace_file) {
    auto settings = this->settings();
    DownloadRecord rec;
    std::optional<fs::path> target;
    {
        // The run is looked at and the move marked at one moment, so that no start comes between them.
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (!slot) return change_failure("no such download");
        if (slot->moving) return change_failure(kMoving);
        rec = slot->record;
        auto planned = changes::apply(rec, patch, settings, false);
        target = planned.effects.place ? planned.effects.place : planned.effects.finished_place;
        if (target && slot->run) return change_failure("stop the download before moving it");
        slot->moving = target.has_value();
    }
    AtExit moved_out;
    if (target) moved_out.run = [this, id] { end_move(id); };

    std::optional<moves::Intent> intent;
    std::optional<platform::Placed> placed;
    util::NameReservations::Reservation held;
    if (target && !same_place(fs::path(rec.save_dir) / rec.file_name, *target)) {
        // A part becomes its file only at its finish, which renumbers around a file in the way; a finished
        // download whose file is gone has nothing to put there, and would only make the user's file its own.
        const bool replacing = replace_file && rec.status == DownloadStatus::Completed &&
                               entry_exists(fs::path(rec.save_dir) / rec.file_name);
        auto claim = claim_new_place(id, *target, replacing);
        if (!claim)
            return change_failure(path_text(*target) + " is already used by another file or download");
        held = std::move(*claim);
        auto moved =
            move_data(*store_, rec, *target, replacing ? platform::Replace::Yes : platform::Replace::No);
        if (!moved) return std::unexpected(moved.error());
        std::tie(intent, placed) = *moved;
    }

    std::optional<DownloadRecord> copy;
    changes::Effects effects;
    {
        std::lock_guard lock(records_->mutex);
        if (auto* slot = records_->find(id)) {
            // Planned again on the record as it is now, so a progress change meanwhile is kept.
            auto changed = changes::apply(slot->record, patch, settings, slot->run != nullptr);
            if (intent && !intent->finished) changed.record.temp_path = intent->to.string();
            slot->record = std::move(changed.record);
            effects = std::move(changed.effects);
            copy = slot->record;
            records_->mark_changed(id);
        }
    }
    held.release();
    if (!copy) {
        drop_orphaned_move(*store_, intent, id);
        return change_failure("no such download");
    }
    if (effects.password) secrets_->set("download:" + std::to_string(id), *effects.password);
    bool saved = store_->save_download(*copy);
    if (intent && saved) {
        // The record names the new place now; until it is stored the next start settles the move.
        if (placed == platform::Placed::Copied) moves::drop_source(intent->from, intent->to);
        moves::end(*store_, id);
    }

    std::lock_guard lock(records_->mutex);
    auto* slot = records_->find(id);
    if (!slot) return change_failure("no such download");
    if (slot->run) {
        slot->run->limiter.set_rate(effects.run_rate);
        slot->run->connections.store(effects.run_connections);
    }
    return record_view(*slot);
}

// The move is over: a start that came meanwhile is made now, and a queue that waited for it goes on.
void Inner::end_move(std::uint64_t id) {
    std::optional<std::optional<std::string>> start;
    {
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (!slot) return;
        slot->moving = false;
        start = std::exchange(slot->start_after_move, std::nullopt);
    }
    if (start) launch(id, *start);
    queues_->pump();
}

void Inner::finish_interrupted_moves() {
    for (const auto& intent : moves::under_way(*store_)) {
        std::optional<DownloadRecord> rec;
        {
            std::lock_guard lock(records_->mutex);
            if (auto* slot = records_->find(intent.id)) rec = slot->record;
        }
        if (moves::settle(intent, rec ? &*rec : nullptr)) {
            manager_log().info("download {}: finishing its interrupted move", intent.id);
            {
                std::lock_guard lock(records_->mutex);
                if (auto* slot = records_->find(intent.id)) slot->record = *rec;
            }
            if (!store_->save_download(*rec)) continue;
        }
        moves::end(*store_, intent.id);
    }
}

std::expected<DownloadInfo, Failure> Inner::move_download(std::uint64_t id, std::string_view path,
                                                          bool replace_file) {
    auto rec = record(id);
    if (!rec) return change_failure("no such download");
    {
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (slot && slot->run) return change_failure("stop the download before moving it");
    }
    fs::path target{std::string(path)};
    auto leaf = target.filename();
    if (!target.has_parent_path() || leaf.empty() || leaf == "." || leaf == ".." ||
        target.parent_path() == target) {
        return change_failure("invalid path");
    }
    // The folder is kept as the file system's bytes, whatever they are; names are UTF-8 text everywhere,
    // so one that is not would be stored as another name than the file's.
    std::string folder = target.parent_path().string();
    std::string name = leaf.string();
    if (!common::utf8::valid(name))
        return change_failure("the file name is not valid UTF-8 text: " + path_text(leaf));
    // The update moves a finished file as it moves a part: one way for both commands.
    DownloadPatch patch;
    patch.file_name = name;
    patch.save_dir = folder;
    return update(id, std::move(patch), replace_file);
}

// A changed remote file is fetched again; the user's finished copy stays until the new one is complete
// and is replaced by it then, so a failing server never costs the copy. The name stays.
Task<void> Inner::sync_check(std::uint64_t id) {
    auto self = shared_from_this();
    auto rec = record(id);
    if (!rec) co_return;
    ProbeRequest probe;
    probe.url = rec->url;
    probe.referer = rec->referer;
    probe.cookies = rec->cookies;
    probe.user_agent = rec->user_agent;
    auto answer = co_await probe_remote(std::move(probe));
    if (!answer || answer->warning) co_return;
    auto local = fs::path(rec->save_dir) / rec->file_name;
    std::error_code ec;
    (void)fs::status(local, ec);
    bool changed = (answer->size && rec->size && *answer->size != *rec->size) || ec;
    if (!changed) co_return;
    manager_log().info("sync queue: {} changed on the server, downloading again", rec->file_name);
    if (service_locked()) co_return;
    pause({id});
    co_await wait_stopped(id);
    {
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (!slot || slot->run) co_return;
    }
    auto fresh = record(id);
    if (!fresh) co_return;
    if (fresh->temp_path) fs::remove(*fresh->temp_path, ec);
    store_->clear_segments(id);
    {
        std::lock_guard lock(records_->mutex);
        if (!records_->find(id)) co_return;
        records_->replace_on_finish.insert(id);
    }
    reset_for_redownload(id);
    start({id});
}

bool Inner::reset_for_redownload(std::uint64_t id) {
    std::optional<DownloadRecord> copy;
    {
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (!slot) return false;
        auto& r = slot->record;
        r.downloaded = 0;
        r.status = DownloadStatus::Stopped;
        r.completed_at.reset();
        set_failure(r, std::nullopt);
        r.temp_path.reset();
        r.etag.reset();
        r.last_modified.reset();
        r.final_url.reset();
        r.resumable.reset();
        r.queue_failures = 0;
        copy = r;
        records_->mark_changed(id);
    }
    store_->save_download(*copy);
    return true;
}

bool Inner::set_name_locked(std::uint64_t id, const std::string& name) {
    std::optional<DownloadRecord> copy;
    {
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (!slot) return false;
        slot->record.file_name = name;
        slot->record.name_locked = true;
        copy = slot->record;
        records_->mark_changed(id);
    }
    store_->save_download(*copy);
    return true;
}

Task<std::expected<void, Failure>> Inner::redownload(std::uint64_t id) {
    auto self = shared_from_this();
    if (auto admitted = admit_work(); !admitted) co_return admitted;
    pause({id});
    bool stopped = co_await wait_stopped(id);
    if (!stopped) {
        // One last look under the lock before giving up.
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (slot && slot->run)
            co_return std::unexpected(
                Failure::words("the download is still stopping; try again in a moment"));
    }
    auto rec = record(id);
    if (!rec) co_return std::unexpected(Failure::words("no such download"));
    std::error_code ec;
    if (rec->temp_path) {
        // A stream or site download keeps its pieces in a ".jorvpart.d" folder: all of it goes, or the
        // next run would resume from the old pieces.
        fs::path temp(*rec->temp_path);
        if (fs::is_directory(fs::symlink_status(temp, ec)))
            fs::remove_all(temp, ec);
        else
            fs::remove(temp, ec);
    }
    if (rec->status == DownloadStatus::Completed) fs::remove(fs::path(rec->save_dir) / rec->file_name, ec);
    (void)store_->clear_segments(id);
    reset_for_redownload(id);
    start({id});
    co_return std::expected<void, Failure>();
}

}  // namespace jorv::core
