// The finishing steps of a completed fetch, each a small function that may fail the finishing, and the
// marks a run's end leaves on its record.
#include "core/manager/run_end.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/text.hpp"
#include "common/url.hpp"
#include "core/filename.hpp"
#include "core/manager/fetch_outcome.hpp"
#include "core/manager/records.hpp"
#include "core/platform.hpp"
#include "core/stats/categories.hpp"
#include "core/store/store.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

bool finish_stored(Store& store, const std::optional<DownloadRecord>& own) {
    if (own) store.save_download(*own);
    return store.retry_kept();
}

namespace {

std::optional<DownloadRecord> copy_record(Records& r, std::uint64_t id) {
    std::lock_guard lock(r.mutex);
    if (auto* slot = r.find(id)) return slot->record;
    return std::nullopt;
}

// What the finishing steps of one completed fetch share.
struct Finishing {
    RunEnd& ends;
    RunEnd::Mediator& m;
    std::uint64_t id;
    const std::shared_ptr<Live>& run;
    Live& live;
    const Settings& settings;
    bool by_queue;
    FetchOutcome::Completed done;
    std::optional<DownloadRecord> rec{};
    std::optional<fs::path> final_path{};
    util::NameReservations::Reservation held{};  // the renumbered target, until the record names it
    std::optional<Failure> error{};              // set by a step: the finishing fails with it
    std::optional<DownloadRecord> now{};         // the completed record, when it still exists
};

// The part file moves to the record's name (renumbered when a file is in the way and the settings
// do not overwrite); a file the media tasks wrote is already in place.
Task<void> place_file(Finishing& f) {
    f.live.update_progress([](Progress& p) {
        p.phase = DownloadStatus::Processing;
        p.stage = "Finishing";
    });
    f.rec = copy_record(f.m.records(), f.id);
    bool replacing;
    {
        auto& r = f.m.records();
        std::lock_guard lock(r.mutex);
        replacing = r.replace_on_finish.contains(f.id);
    }
    if (!f.rec) {
        f.error = Failure::words("download was removed");
        co_return;
    }
    if (!f.done.path.string().ends_with(".jorvpart")) {
        f.final_path = f.done.path;
        co_return;
    }
    // Placed only once the store holds the finished checkpoint: a kill after the rename then finds the
    // file in place by its rows, and a kill before it resumes the whole part, never a second download.
    auto stored = [&m = f.m] { return m.progress_stored(); };
    if (!co_await rt::blocking(std::move(stored))) {
        f.error = Failure::words(
            "the finished file is kept as a partial file until the download list can be saved again");
        co_return;
    }
    auto target = fs::path(f.rec->save_dir) / f.rec->file_name;
    std::error_code ec;
    if (!replacing && fs::exists(fs::symlink_status(target, ec)) &&
        f.settings.duplicate_action != DuplicateAction::Overwrite) {
        f.held = f.m.claim_unique(f.rec->save_dir, f.rec->file_name, f.id);
        target = f.held.path();
    }
    // A file still at the target is replaced by the rename itself, never deleted first.
    auto move = [from = f.done.path, target] { return platform::move_file(from, target); };
    try {
        auto moved = co_await rt::blocking(std::move(move));
        if (moved) {
            f.live.log("Saved as " + path_text(target));
            f.final_path = target;
        } else {
            f.error = moved.error().retold("cannot move the finished file into place: " + moved.error().text);
        }
    } catch (const std::exception& e) {
        f.error = Failure::words(e.what());
    }
}

// The server's time and the downloaded-from mark, as the settings ask.
Task<void> mark_file(Finishing& f) {
    auto marks = [path = *f.final_path, rec = *f.rec, settings = f.settings] {
        if (settings.set_server_time && rec.last_modified) platform::set_mtime(path, *rec.last_modified);
        if (settings.mark_downloaded_files) {
            auto origin = common::url::without_credentials(rec.url).value_or(std::string());
            std::optional<std::string> referrer;
            if (rec.referer) referrer = common::url::without_credentials(*rec.referer);
            std::optional<std::string_view> ref_view;
            if (referrer) ref_view = *referrer;
            platform::mark_downloaded(path, origin, ref_view);
        }
    };
    co_await rt::blocking(std::move(marks));
}

// Its verdict is only logged: a scan never fails the download.
Task<void> scan_file(Finishing& f) {
    auto program = std::string(common::text::trim_white_space(f.settings.antivirus.program));
    if (!f.settings.antivirus.enabled || program.empty()) co_return;
    f.live.update_progress([](Progress& p) { p.stage = "Virus checking"; });
    f.live.log("Running the antivirus program");
    auto scan = [program, args = f.settings.antivirus.args, path = *f.final_path] {
        return platform::run_antivirus(program, args, path);
    };
    try {
        auto verdict = co_await rt::blocking(std::move(scan));
        if (!verdict)
            f.live.log("Antivirus: " + verdict.error());
        else
            f.live.log("Antivirus check finished");
    } catch (const std::exception& e) {
        f.live.log(std::string("Antivirus: ") + e.what());
    }
}

// The record takes the final name and folder, the run ends and the completion is announced.
Task<void> record_completion(Finishing& f) {
    auto& m = f.m;
    const auto& path = *f.final_path;
    std::string name = path.has_filename() ? path_text(path.filename()) : f.rec->file_name;
    std::string folder = path.has_parent_path() ? path.parent_path().string() : f.rec->save_dir;
    {
        auto& r = m.records();
        std::lock_guard lock(r.mutex);
        r.replace_on_finish.erase(f.id);
    }
    f.ends.mark_completed(f.id, name, folder, f.done.total);
    // Only once the completion is stored: the rows are what shows a file in place as finished when the
    // program is killed before it recorded that.
    m.clear_segments(f.id);
    f.held.release();
    // A counted completion is saved to its file at once; the write waits on the blocking pool, not on a
    // worker that takes the next adds.
    if (m.counting()) {
        auto count = [&m] { m.count_completed(); };
        co_await rt::blocking(std::move(count));
    }
}

// The run leaves its slot before the completion is announced, so the announcement finds it idle.
Task<void> detach_run(Finishing& f) {
    f.ends.detach(f.id, f.run);
    co_return;
}

Task<void> announce(Finishing& f) {
    f.now = copy_record(f.m.records(), f.id);
    if (!f.now) co_return;
    bool show = f.settings.show_complete_dialog && f.now->completion.show_complete_dialog && !f.by_queue &&
                !f.m.playing(f.id);
    f.m.emit(CoreEvent{CoreEvent::DownloadCompleted{f.id, show}});
}

// The download's own action runs once: it is cleared as its countdown starts.
Task<void> when_done(Finishing& f) {
    if (!f.now || f.now->completion.action == WhenDoneAction::None) co_return;
    f.m.begin_when_done(f.now->completion.action, f.now->completion.force, f.now->file_name);
    f.ends.clear_completion_action(f.id);
}

struct FinishStep {
    std::string_view name;
    Task<void> (*run)(Finishing&);
};

// In order; a step that sets the error ends the list.
constexpr std::array kSteps{
    FinishStep{"place the file", place_file}, FinishStep{"mark the file", mark_file},
    FinishStep{"scan the file", scan_file},   FinishStep{"record the completion", record_completion},
    FinishStep{"detach the run", detach_run}, FinishStep{"announce the completion", announce},
    FinishStep{"when done", when_done},
};

}  // namespace

RunEnd::RunEnd(std::unique_ptr<Mediator> mediator) : m_(std::move(mediator)) {}

Task<void> RunEnd::finish(std::uint64_t id, std::shared_ptr<Live> live, FetchOutcome outcome) {
    auto& records = m_->records();
    std::optional<std::string> run_queue;
    bool gone = false;
    {
        std::lock_guard lock(records.mutex);
        if (auto* slot = records.find(id))
            run_queue = slot->run_queue;
        else
            gone = true;
    }
    if (gone) {
        // Deleted while it ran: its part file goes too, without events. The run still leaves the active
        // set, or the engine would count as busy for ever.
        if (auto* c = std::get_if<FetchOutcome::Completed>(&outcome.kind);
            c && c->path.string().ends_with(".jorvpart")) {
            auto remove = [p = c->path] {
                std::error_code ec;
                fs::remove(p, ec);
            };
            co_await rt::blocking(std::move(remove));
        }
        detach(id, live);
        co_return;
    }
    const bool by_queue = run_queue.has_value();
    auto settings = m_->settings();

    auto fail = [this, id, &live, by_queue, &records](const Failure& text, bool part_removed = false) {
        {
            std::lock_guard lock(records.mutex);
            records.replace_on_finish.erase(id);
        }
        count_failure(id, text);
        detach_failed(id, live, text, by_queue, part_removed);
        m_->emit(CoreEvent{CoreEvent::DownloadFailed{text, id}});
    };

    if (auto* failed = std::get_if<FetchOutcome::Failed>(&outcome.kind)) {
        live->log("Failed: " + failed->text.text, say_failure("Failed: {error}", failed->text));
        fail(failed->text, failed->part_removed);
    } else if (std::holds_alternative<FetchOutcome::Paused>(outcome.kind)) {
        detach_stopped(id, live, live->progress().downloaded);
    } else {
        Finishing f{.ends = *this,
                    .m = *m_,
                    .id = id,
                    .run = live,
                    .live = *live,
                    .settings = settings,
                    .by_queue = by_queue,
                    .done = std::get<FetchOutcome::Completed>(outcome.kind)};
        for (const auto& step : kSteps) {
            co_await step.run(f);
            if (f.error) {
                manager_log().debug("download {}: finishing failed at \"{}\"", id, step.name);
                break;
            }
        }
        if (f.error) {
            live->log("Error: {error}", *f.error);
            fail(*f.error);
        }
    }
    m_->pump_queues();
    // The list shows the end with the completion's window or sound, not up to a tick later.
    m_->flush_ended_run();
}

void RunEnd::detach(std::uint64_t id, const std::shared_ptr<Live>& live) {
    detach_with(id, live, nullptr);
}

template <class F>
void RunEnd::detach_with(std::uint64_t id, const std::shared_ptr<Live>& live, F&& change) {
    m_->run_ended(id, live->play_handle);
    auto lines = live->log_entries();
    auto& records = m_->records();
    std::optional<DownloadRecord> changed;
    {
        std::lock_guard lock(records.mutex);
        auto* slot = records.find(id);
        if constexpr (!std::is_null_pointer_v<std::decay_t<F>>) {
            if (slot) {
                change(slot->record);
                changed = slot->record;
            }
        }
        if (slot && slot->run == live) {
            keep_log(*slot, std::move(lines));
            slot->run.reset();
            slot->run_queue.reset();
        }
        records.mark_changed(id);
        records.active.erase(id);
    }
    if (changed) m_->save_download(*changed);
}

template <class F>
void RunEnd::update_record(std::uint64_t id, F&& change) {
    DownloadRecord copy;
    {
        auto& r = m_->records();
        std::lock_guard lock(r.mutex);
        auto* slot = r.find(id);
        if (!slot) return;
        change(slot->record);
        copy = slot->record;
        r.mark_changed(id);
    }
    m_->save_download(copy);
}

void RunEnd::mark_completed(std::uint64_t id, const std::string& name, const std::string& folder,
                            std::uint64_t bytes) {
    auto now = m_->time().wall_ms();
    update_record(id, [&](DownloadRecord& r) {
        r.status = DownloadStatus::Completed;
        set_failure(r, std::nullopt);
        r.downloaded = bytes;
        r.size = bytes;
        r.completed_at = now;
        r.temp_path.reset();
        r.file_name = name;
        r.save_dir = folder;
        r.queue_failures = 0;
    });
}

void RunEnd::detach_failed(std::uint64_t id, const std::shared_ptr<Live>& live, const Failure& text,
                           bool by_queue, bool part_removed) {
    detach_with(id, live, [&](DownloadRecord& r) {
        r.status = DownloadStatus::Failed;
        set_failure(r, text);
        if (by_queue) ++r.queue_failures;
        // Every view then shows what is kept, nothing, and a start begins afresh rather than resuming.
        if (part_removed) {
            r.downloaded = 0;
            r.temp_path.reset();
        }
    });
    if (part_removed) m_->clear_segments(id);
}

void RunEnd::detach_stopped(std::uint64_t id, const std::shared_ptr<Live>& live, std::uint64_t downloaded) {
    detach_with(id, live, [&](DownloadRecord& r) {
        r.status = DownloadStatus::Stopped;
        auto run = r.size ? std::min(downloaded, *r.size) : downloaded;
        r.downloaded = std::max(r.downloaded, run);
    });
}

void RunEnd::clear_completion_action(std::uint64_t id) {
    update_record(id, [](DownloadRecord& r) { r.completion.action = WhenDoneAction::None; });
}

void RunEnd::count_failure(std::uint64_t id, const Failure& failure) {
    if (!m_->counting()) return;
    auto rec = copy_record(m_->records(), id);
    m_->count_failed(stats::categorize_failure(failure, rec && rec->kind == Kind::Site));
}

}  // namespace jorv::core
