// One download's run: the launch, the fetch over the segmented engine with its restart rule, the engine
// host, and the finish that brings the download to rest.
#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "core/adds/adds.hpp"
#include "core/adds/wetransfer.hpp"
#include "core/engine/policy.hpp"
#include "core/filename.hpp"
#include "core/manager/records.hpp"
#include "core/net/ftp.hpp"
#include "core/net/http_source.hpp"
#include "core/net/pac.hpp"
#include "core/platform.hpp"
#include "core/util_sites.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

namespace {

// Upper bound on one run's connections, applied in Inner::launch whatever the record asks for.
constexpr std::uint32_t kMaxRunConnections = 32;

// Tells whether another unfinished download's record names this path. The caller must hold the
// records mutex, as the function walks the slots without locking. Completed downloads are skipped,
// so a finished file counts only through the check of the disk in Host::on_first_response.
bool taken_locked(const Inner::Records& r, std::uint64_t own, const fs::path& path) {
    for (const auto& [id, slot] : r.slots) {
        if (id == own || slot.record.status == DownloadStatus::Completed) continue;
        auto p = fs::path(slot.record.save_dir) / slot.record.file_name;
        if (p == path || util::same_path(p, path)) return true;
    }
    return false;
}

}  // namespace

// The manager's side of a running download, handed to the engine for one fetch.
class Host : public EngineHost {
  public:
    explicit Host(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::expected<fs::path, std::string> on_first_response(std::uint64_t id, const FirstResponse& first,
                                                           const SegTable& fresh) override;
    void checkpoint(std::uint64_t id, std::optional<std::uint64_t> total, const SegTable& table) override;
    Limiter& limiter() override { return inner_->limiter(); }
    void count_bytes(std::uint64_t n) override { inner_->count_bytes(n); }

  private:
    // Shared ownership: the manager stays alive for as long as the engine holds the host.
    std::shared_ptr<Inner> inner_;
};

// Settles name, category and folder from the server's first answer, writes them with the new
// validators into the record, and returns the part path derived from the final one. It works on
// copies of the settings and the record, and takes the records lock only for short checks and the
// final write.
std::expected<fs::path, std::string> Host::on_first_response(std::uint64_t id, const FirstResponse& first,
                                                             const SegTable& fresh) {
    auto settings = inner_->settings();
    auto rec = inner_->record(id);
    if (!rec) return std::unexpected(std::string("download was removed"));
    std::string name = rec->file_name;
    std::string category = rec->category;
    std::string save_dir = rec->save_dir;
    bool replacing;
    {
        std::lock_guard lock(inner_->records().mutex);
        // A download marked to replace a file keeps its name and path as they are; the mark stays
        // set until the run completes or fails.
        replacing = inner_->records().replace_on_finish.contains(id);
    }
    // A locked name is left alone, and so are category and folder, since these are only picked
    // again along with a new name.
    if (!rec->name_locked && !replacing) {
        std::optional<std::string_view> offered;
        if (first.file_name) offered = *first.file_name;
        std::optional<std::string_view> mime;
        if (first.mime_type) mime = *first.mime_type;
        name = filename::resolve(offered, first.final_url, rec->url, mime);
        const Category* current = nullptr;
        for (const auto& c : settings.categories) {
            if (c.id == rec->category) current = &c;
        }
        auto origins = adds::origin_urls(rec->url, rec->page_url, rec->referer);
        origins.push_back(first.final_url);
        const auto& picked = settings.category_for(util::ext_of(name), origins);
        // The category moves only while the record's folder is still its current category's own.
        // If that category saves to one folder and the record names another, the folder was set
        // separately, and both category and folder stay.
        if (picked.id != rec->category && current && current->save_dir == rec->save_dir) {
            category = picked.id;
            save_dir = picked.save_dir;
        }
    }

    // The name is settled under the records lock; a path another download took meanwhile is renumbered.
    fs::path final_path;
    DownloadRecord copy;
    bool saved = false;
    // Each round picks a path without the lock and then confirms it under the lock. When another
    // download took the path in between, the round is repeated with fresh checks, at most 100
    // times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = fs::path(save_dir) / name;
        std::error_code ec;
        // symlink_status does not follow links, so a link whose target is missing still counts as
        // a file in the way.
        bool exists = fs::exists(fs::symlink_status(path, ec));
        bool taken = inner_->path_taken_by_other(id, path);
        util::NameReservations::Reservation held;
        // The plain path is used as it is only for a replacing download, or for an existing file
        // that no other download claims while the settings say overwrite. Every other case, a free
        // path included, goes through a reservation.
        if (replacing || (!taken && exists && settings.duplicate_action == DuplicateAction::Overwrite)) {
            final_path = path;
        } else {
            held = inner_->names().claim_unique(save_dir, name, *inner_, id);
            final_path = held.path();
        }
        auto& r = inner_->records();
        std::unique_lock lock(r.mutex);
        // The first check ran without this lock, so it is repeated here, where no other record can
        // change before the path is written. Going round again drops the lock and the reservation.
        if (!replacing && taken_locked(r, id, final_path)) continue;
        auto* slot = r.find(id);
        // The download was removed meanwhile: nothing is written to the records or the store.
        if (!slot) break;
        auto& s = slot->record;
        s.final_url = first.final_url;
        s.size = first.total_size;
        s.resumable = first.resumable;
        // The type is kept when the response gives none, whereas the validators below are
        // overwritten even with nothing, so that none from an earlier answer outlives it.
        if (first.mime_type) s.mime = first.mime_type;
        s.etag = first.etag;
        s.last_modified = first.last_modified;
        s.file_name = path_text(final_path.filename());
        s.category = category;
        s.save_dir = save_dir;
        s.temp_path = util::part_path(final_path).string();
        // The run begins with a fresh segment table, so the record's count must go back to zero
        // with it.
        s.downloaded = 0;
        // The copy lets the store be written after the lock is released, so other users of the
        // records do not wait for the database.
        copy = s;
        inner_->mark_changed(id);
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

// Saves the engine's segment table together with the record's byte count, so that both describe
// the same moment. A total the engine does not know leaves the recorded size alone.
void Host::checkpoint(std::uint64_t id, std::optional<std::uint64_t> total, const SegTable& table) {
    auto rows = table.to_stored();
    DownloadRecord copy;
    auto& r = inner_->records();
    {
        std::lock_guard lock(r.mutex);
        auto* slot = r.find(id);
        if (!slot) return;
        slot->record.downloaded = table.done_total();
        if (total) slot->record.size = total;
        copy = slot->record;
    }
    inner_->store().save_progress(copy, rows);
    // The download may be deleted between the first lock and the save, and the save would then
    // bring its row back. Looking again afterwards and deleting the row closes that gap.
    bool gone;
    {
        std::lock_guard lock(r.mutex);
        gone = r.find(id) == nullptr;
    }
    if (gone) inner_->store().delete_download(id);
}

// ---- starting ---------------------------------------------------------------------------------------

void Inner::start(const std::vector<std::uint64_t>& ids) {
    for (auto id : ids) {
        {
            std::lock_guard lock(records_->mutex);
            // A start by hand lifts the hold that Inner::pause may have put on the download in its
            // queue and clears its failure count. The lock ends before launch, which takes the
            // same mutex.
            for (auto& q : records_->queues) q.held.erase(id);
            if (auto* slot = records_->find(id)) slot->record.queue_failures = 0;
        }
        launch(id, std::nullopt);
    }
}

// Claims the download's slot for a new run and spawns it. An empty `queue` means a start by hand.
// The test for a free slot and the claim happen under one lock, so two calls at once cannot both
// start the same download.
void Inner::launch(std::uint64_t id, std::optional<std::string> queue) {
    std::shared_ptr<Live> live;
    DownloadRecord copy;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        auto* slot = r.find(id);
        // An unknown, already running or completed download is passed over silently, as is any
        // start while the service is locked or the manager is shutting down.
        if (!slot || slot->run || slot->record.status == DownloadStatus::Completed || service_locked() ||
            shutting_down()) {
            return;
        }
        auto& rec = slot->record;
        std::uint64_t rate = 0;
        // The limit is multiplied by 1024, so 500 becomes 512000. The clamp comes first: 0 is
        // raised to 1 and gives 1024, and a huge value cannot overflow the product. Without a
        // limit the rate stays 0.
        if (rec.speed_limit) rate = std::clamp<std::uint64_t>(*rec.speed_limit, 1, UINT64_MAX / 1024) * 1024;
        // The earlier runs' log moves into the new run, closed by a dash line when there is one,
        // and Inner::end_run moves it all back to the slot.
        std::vector<std::string> lines(std::make_move_iterator(slot->log.begin()),
                                       std::make_move_iterator(slot->log.end()));
        slot->log.clear();
        if (!lines.empty()) lines.emplace_back("\u2014");
        // A stored 0 gives 1 connection, 8 stays 8 and 100 becomes 32.
        auto connections = rec.max_connections == 0 ? 1 : std::min(rec.max_connections, kMaxRunConnections);
        live = Live::create(connections, rate, std::move(lines));
        live->playback->set_playing(rec.play_while_downloading && play_->is_open(id));
        // The live progress starts from the recorded figures, so a resumed download does not
        // appear to begin at zero.
        live->update_progress([&rec](Progress& p) {
            p.downloaded = rec.downloaded;
            p.total = rec.size;
        });
        // From here the slot counts as taken: further launches return early and Inner::pause can
        // reach the run to cancel it.
        slot->run = live;
        rec.status = DownloadStatus::Connecting;
        rec.error.reset();
        rec.last_try_at = time_->wall_ms();
        // Remembered until the end, where it decides whether a failure counts against the queue
        // and whether the completion dialog may show.
        slot->run_queue = queue;
        copy = rec;
        mark_changed(id);
        r.active.insert(id);
    }
    // Saved before the task is spawned, so this record cannot overwrite one that the run itself
    // saves later.
    store_->save_download(copy);
    emit(CoreEvent{CoreEvent::DownloadStarted{id, !queue.has_value()}});
    spawn_task(run_download(id, live));
}

// Runs the fetch as a task of its own and hands its outcome to Inner::finish. An exception becomes
// a failed outcome instead of escaping, as otherwise finish would be skipped and the slot would
// stay taken.
Task<void> Inner::run_download(std::uint64_t id, std::shared_ptr<Live> live) {
    auto self = shared_from_this();
    FetchOutcome outcome{FetchOutcome::Failed{"internal error"}};
    try {
        auto handle = rt::spawn(fetch_with_fallback(id, live));
        outcome = co_await handle.join();
    } catch (const std::exception& e) {
        outcome = FetchOutcome{FetchOutcome::Failed{std::string("internal error: ") + e.what()}};
    } catch (...) {
        outcome = FetchOutcome{FetchOutcome::Failed{"internal error: unknown failure"}};
    }
    co_await finish(id, live, std::move(outcome));
}

namespace {

// What the blocking step of the fetch hands back. An empty `resume` makes the engine start from
// the beginning.
struct Prepared {
    std::shared_ptr<Source> source;
    std::optional<ResumeState> resume;
};

}  // namespace

// Prepares the source and the resume point, runs the segmented engine over them and turns its
// outcome into the one Inner::finish understands. Problems on the way come back as failed outcomes
// with a text for the user.
Task<FetchOutcome> Inner::fetch_with_fallback(std::uint64_t id, std::shared_ptr<Live> live) {
    auto self = shared_from_this();
    auto rec = record(id);
    if (!rec) co_return FetchOutcome{FetchOutcome::Failed{"download was removed"}};
    auto settings = this->settings();
    if (rec->kind == Kind::Hls || rec->kind == Kind::Dash || rec->kind == Kind::Site) {
        co_return FetchOutcome{
            FetchOutcome::Failed{"stream and site downloads are not available in this version"}};
    }
    // A WeTransfer link is fetched from the direct address the service gives; the record keeps its link.
    DownloadRecord fetch_rec = *rec;
    if (auto link = wetransfer::link_of(rec->url)) {
        auto get_client = [self, settings] { return self->client_for(settings); };
        auto client = co_await rt::blocking(std::move(get_client));
        if (!client) co_return FetchOutcome{FetchOutcome::Failed{client.error()}};
        auto direct = co_await wetransfer::direct_link(*client, *link);
        if (!direct) co_return FetchOutcome{FetchOutcome::Failed{direct.error()}};
        // The service's name is stored and locked before the fetch, so that
        // Host::on_first_response does not replace it with one taken from the direct address. A
        // name that was already locked stays.
        if (!rec->name_locked) {
            std::optional<DownloadRecord> copy;
            {
                std::lock_guard lock(records_->mutex);
                if (auto* slot = records_->find(id)) {
                    slot->record.file_name = util::sanitize_file_name(direct->name);
                    slot->record.name_locked = true;
                    copy = slot->record;
                    mark_changed(id);
                }
            }
            if (copy) store_->save_download(*copy);
        }
        // Only this run's copy gets the direct address. The earlier final address and the cookies
        // belong to the link, so they are dropped rather than used with the direct one.
        fetch_rec.url = direct->url;
        fetch_rec.final_url.reset();
        fetch_rec.cookies.reset();
    }
    // Building a client may wait for another caller's build, and the resume point reads the disk and
    // the store: both run on the blocking pool.
    auto prepare = [self, rec = fetch_rec, settings]() -> std::expected<Prepared, std::string> {
        auto source = self->build_source(rec, settings);
        if (!source) return std::unexpected(source.error());
        return Prepared{*source, self->resume_point(rec)};
    };
    auto prepared = co_await rt::blocking(std::move(prepare));
    if (!prepared) co_return FetchOutcome{FetchOutcome::Failed{prepared.error()}};
    // Bytes were counted earlier but no resume point was found, so the log explains why the count
    // falls back.
    if (!prepared->resume && rec->downloaded > 0)
        live->log("Previous progress cannot be resumed; starting over");
    auto host = std::make_shared<Host>(self);
    RunOptions options{.retry_delay = std::chrono::seconds(settings.retry_delay_secs),
                       .request_timeout = std::chrono::seconds(settings.timeout_secs),
                       .max_retries = settings.max_retries};
    // The host and the live state are shared with the engine, which calls back into Host for the
    // first response and for checkpoints while this coroutine waits.
    auto out = co_await engine::run_with_restarts(prepared->source, host, live, id, options,
                                                  std::move(prepared->resume));
    if (auto* c = out.get<RunOutcome::Completed>())
        co_return FetchOutcome{FetchOutcome::Completed{c->part_path, c->total}};
    if (out.is<RunOutcome::Paused>()) co_return FetchOutcome{FetchOutcome::Paused{}};
    if (auto* f = out.get<RunOutcome::Failed>()) co_return FetchOutcome{FetchOutcome::Failed{f->text}};
    co_return FetchOutcome{FetchOutcome::Failed{"unexpected end of the download"}};
}

std::expected<http::Client, std::string> Inner::client_for(const Settings& settings) {
    return clients_->get(settings, *this);
}

// Looks for a login in a fixed order: the record's own user, then the first site login whose
// pattern matches, then the user part of the address. The record's user is tried before the
// address is parsed, so it works even for an address that does not parse.
std::optional<std::pair<std::string, std::optional<std::string>>> Inner::credentials_for(
    const DownloadRecord& rec) const {
    if (rec.user && !rec.user->empty())
        return std::pair{*rec.user, secret("download:" + std::to_string(rec.id))};
    auto parsed = common::url::parse(rec.url);
    if (!parsed) return std::nullopt;
    std::optional<SiteLogin> login;
    {
        // The matching login is copied out, and its password is looked up only after the settings
        // lock is released.
        std::shared_lock lock(settings_mutex_);
        for (const auto& l : settings_.site_logins) {
            if (util::site_matches(l.pattern, *parsed)) {
                login = l;
                break;
            }
        }
    }
    if (login) return std::pair{login->user, secret("login:" + login->id)};
    if (!parsed->username().empty()) {
        std::optional<std::string> password;
        // The parts of an address are percent-encoded, so p%40ss becomes p@ss. An empty password
        // is passed on as none at all.
        if (!parsed->password().empty()) password = common::url::percent_decode_lossy(parsed->password());
        return std::pair{common::url::percent_decode_lossy(parsed->username()), password};
    }
    return std::nullopt;
}

// Builds an FTP or an HTTP source from the record. It may wait for a client to be built, so
// fetch_with_fallback calls it on the blocking pool.
std::expected<std::shared_ptr<Source>, std::string> Inner::build_source(const DownloadRecord& rec,
                                                                        const Settings& settings) {
    auto creds = credentials_for(rec);
    std::string head = rec.url.substr(0, 6);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (rec.kind == Kind::Ftp || head == "ftp://") {
        std::optional<std::string> user, password;
        if (creds) {
            user = creds->first;
            password = creds->second;
        }
        std::optional<std::uint64_t> known;
        // The recorded size is handed over only when some bytes are already there; a download
        // without progress passes none.
        if (rec.downloaded > 0) known = rec.size;
        auto made = ftp::source(rec.url, user, password, std::chrono::seconds(settings.timeout_secs), known,
                                settings, *this);
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<Source>(std::move(*made));
    }
    auto client = client_for(settings);
    if (!client) return std::unexpected(client.error());
    HttpSourceArgs a;
    a.url = rec.url;
    // A login inside the address is taken out of it here; credentials_for has already read it, and
    // it travels in the user and password fields instead.
    if (auto parsed = common::url::parse(rec.url); parsed && parsed->has_credentials()) {
        a.url = http::redact_address(rec.url);
    }
    a.size = rec.size;
    auto agent =
        rec.user_agent && !rec.user_agent->empty() ? *rec.user_agent : settings.effective_user_agent();
    a.headers = http::base_headers(agent, rec.referer, rec.headers);
    a.final_url = rec.final_url;
    a.post_data = rec.post_data;
    a.cookies = rec.cookies;
    if (creds) {
        a.user = creds->first;
        a.password = creds->second;
    }
    a.etag = rec.etag;
    a.last_modified = rec.last_modified;
    a.client = *client;
    return std::make_shared<HttpSource>(std::move(a));
}

// Anything but a clear yes to resumable, or a missing part path, means starting over, and the
// store is not read then. Otherwise the engine judges the stored segments against the record.
std::optional<ResumeState> Inner::resume_point(const DownloadRecord& rec) {
    if (rec.resumable != true || !rec.temp_path) return std::nullopt;
    return engine::resume_point(rec, store_->load_segments(rec.id));
}

// ---- finishing --------------------------------------------------------------------------------------

namespace {

struct Placed {
    std::optional<fs::path> final_path;
    std::string error;
};

}  // namespace

// Brings a run to rest by its outcome. The slot stays taken through all the finishing work, so no
// second run can start on the same files, and it is freed by end_run before the end is announced.
Task<void> Inner::finish(std::uint64_t id, std::shared_ptr<Live> live, FetchOutcome outcome) {
    auto self = shared_from_this();
    std::optional<std::string> run_queue;
    bool gone = false;
    {
        std::lock_guard lock(records_->mutex);
        // Read now because end_run clears it, while the failure count and the completion dialog
        // below still depend on it.
        if (auto* slot = records_->find(id))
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
        end_run(id, live);
        co_return;
    }
    const bool by_queue = run_queue.has_value();
    auto settings = this->settings();

    // The one way a failure is recorded, shared by a failed fetch and a failed finishing. The
    // record is marked before the slot is freed, and the event comes last, so whoever hears it
    // finds the run already gone.
    auto fail = [this, id, &live, by_queue](const std::string& text) {
        {
            std::lock_guard lock(records_->mutex);
            records_->replace_on_finish.erase(id);
        }
        stats_download_finished(id, text);
        mark_failed(id, text, by_queue);
        end_run(id, live);
        emit(CoreEvent{CoreEvent::DownloadFailed{text, id}});
    };

    if (auto* f = std::get_if<FetchOutcome::Failed>(&outcome.kind)) {
        live->log("Failed: " + f->text);
        fail(f->text);
    } else if (std::holds_alternative<FetchOutcome::Paused>(outcome.kind)) {
        // The live count goes into the record before end_run lets go of the run that holds it.
        mark_stopped(id, live->progress().downloaded);
        end_run(id, live);
    } else {
        auto done = std::get<FetchOutcome::Completed>(outcome.kind);
        // This changes only the live progress; the record's status waits for mark_completed, so a
        // finishing that fails is never recorded as complete.
        live->update_progress([](Progress& p) {
            p.phase = DownloadStatus::Processing;
            p.stage = "Finishing";
        });
        std::optional<std::string> error;
        std::optional<fs::path> final_path;
        // Read afresh, because the name and folder were settled during the fetch and the download
        // may have been deleted since the check above.
        auto rec = record(id);
        // Declared out here so that the reservation outlives the move and lasts until the record
        // carries the new name.
        util::NameReservations::Reservation held;
        bool replacing;
        {
            std::lock_guard lock(records_->mutex);
            replacing = records_->replace_on_finish.contains(id);
        }
        if (!rec) {
            error = "download was removed";
        } else if (done.path.string().ends_with(".jorvpart")) {
            auto target = fs::path(rec->save_dir) / rec->file_name;
            std::error_code ec;
            // A file can appear at the target while the download runs, so the disk is checked
            // again. Unless it is to be replaced or overwritten, the finished file goes to another
            // free name.
            if (!replacing && fs::exists(fs::symlink_status(target, ec)) &&
                settings.duplicate_action != DuplicateAction::Overwrite) {
                held = names_.claim_unique(rec->save_dir, rec->file_name, *this, id);
                target = held.path();
            }
            // A file still at the target is replaced by the rename itself, never deleted first.
            auto move = [from = done.path, target] { return platform::move_file(from, target); };
            // A move that throws is treated like one that reports an error, so the run still goes
            // through `fail` and frees its slot.
            try {
                auto moved = co_await rt::blocking(std::move(move));
                if (moved) {
                    live->log("Saved as " + path_text(target));
                    final_path = target;
                } else {
                    error = "cannot move the finished file into place: " + moved.error();
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
        } else {
            final_path = done.path;
        }
        if (error) {
            live->log("Error: " + *error);
            fail(*error);
        } else {
            // The lambda holds copies of all it uses, as it runs on the blocking pool. The file
            // gets the server's time only if the setting asks for it and the server gave one.
            auto marks = [path = *final_path, rec = *rec, settings] {
                if (settings.set_server_time && rec.last_modified)
                    platform::set_mtime(path, *rec.last_modified);
                if (settings.mark_downloaded_files) {
                    // Logins are removed from both addresses before they are written as the file's
                    // origin.
                    auto origin = common::url::without_credentials(rec.url).value_or(std::string());
                    std::optional<std::string> referrer;
                    if (rec.referer) referrer = common::url::without_credentials(*rec.referer);
                    std::optional<std::string_view> ref_view;
                    if (referrer) ref_view = *referrer;
                    platform::mark_downloaded(path, origin, ref_view);
                }
            };
            co_await rt::blocking(std::move(marks));
            // Trimming makes a program setting of nothing but spaces count as unset.
            auto program = std::string(common::text::trim_white_space(settings.antivirus.program));
            if (settings.antivirus.enabled && !program.empty()) {
                live->update_progress([](Progress& p) { p.stage = "Virus checking"; });
                live->log("Running the antivirus program");
                auto scan = [program, args = settings.antivirus.args, path = *final_path] {
                    return platform::run_antivirus(program, args, path);
                };
                // The outcome of the check goes only to the log: an error or an exception here
                // does not fail the download, and the finishing goes on.
                try {
                    auto verdict = co_await rt::blocking(std::move(scan));
                    if (!verdict)
                        live->log("Antivirus: " + verdict.error());
                    else
                        live->log("Antivirus check finished");
                } catch (const std::exception& e) {
                    live->log(std::string("Antivirus: ") + e.what());
                }
            }
            // Taken from the path actually used, which differs from the record's when another name
            // had to be claimed.
            std::string name =
                final_path->has_filename() ? path_text(final_path->filename()) : rec->file_name;
            std::string folder =
                final_path->has_parent_path() ? final_path->parent_path().string() : rec->save_dir;
            store_->clear_segments(id);
            {
                std::lock_guard lock(records_->mutex);
                records_->replace_on_finish.erase(id);
            }
            mark_completed(id, name, folder, done.total);
            // Released only after mark_completed has put the name in the record, so at no moment
            // is the name neither reserved nor recorded.
            held.release();
            if (stats_->enabled()) stats_->note_completed();
            end_run(id, live);
            // Read again after the slow steps: a download deleted meanwhile gets no event, and
            // completion options changed during the finishing take effect.
            if (auto now = record(id)) {
                // The dialog needs both the general setting and the download's own, and stays away
                // for a run started by a queue or a download open in the player.
                bool show = settings.show_complete_dialog && now->completion.show_complete_dialog &&
                            !by_queue && !play_->is_open(id);
                emit(CoreEvent{CoreEvent::DownloadCompleted{id, show}});
                if (now->completion.action != WhenDoneAction::None) {
                    begin_when_done(now->completion.action, now->completion.force, now->file_name);
                    // The action serves one completion; clearing it keeps a later run of the same
                    // download from repeating it.
                    clear_completion_action(id);
                }
            }
        }
    }
    // Done after the slot is free, whichever of the three outcomes the run had.
    pump_queues();
}

// Frees the slot and keeps the run's log in it. The slot is touched only if it still holds this
// very run, so a late call cannot throw out a newer one. A deleted download has no slot, yet its
// id still leaves the active set.
void Inner::end_run(std::uint64_t id, const std::shared_ptr<Live>& live) {
    auto lines = live->log_lines();
    std::lock_guard lock(records_->mutex);
    if (auto* slot = records_->find(id); slot && slot->run == live) {
        slot->log.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
        slot->run.reset();
        slot->run_queue.reset();
    }
    mark_changed(id);
    records_->active.erase(id);
}

namespace {
// Changes a record under the lock and saves a copy once the lock is released. `change` runs with
// the mutex held, so it must not take it again. An unknown id does nothing.
template <class F>
void update_record(Inner& inner, std::uint64_t id, F&& change) {
    DownloadRecord copy;
    {
        auto& r = inner.records();
        std::lock_guard lock(r.mutex);
        auto* slot = r.find(id);
        if (!slot) return;
        change(slot->record);
        copy = slot->record;
        inner.mark_changed(id);
    }
    inner.store().save_download(copy);
}
}  // namespace

// Size and count are both set to the bytes received, so a download whose size was never known gets
// one now. The part path is cleared, as the file has its final name.
void Inner::mark_completed(std::uint64_t id, const std::string& name, const std::string& folder,
                           std::uint64_t bytes) {
    auto now = time_->wall_ms();
    update_record(*this, id, [&](DownloadRecord& r) {
        r.status = DownloadStatus::Completed;
        r.error.reset();
        r.downloaded = bytes;
        r.size = bytes;
        r.completed_at = now;
        r.temp_path.reset();
        r.file_name = name;
        r.save_dir = folder;
        r.queue_failures = 0;
    });
}

// Only runs started by a queue raise the failure count; a start by hand or a completion sets it
// back to 0. The downloaded count is left as it was.
void Inner::mark_failed(std::uint64_t id, const std::string& text, bool by_queue) {
    update_record(*this, id, [&](DownloadRecord& r) {
        r.status = DownloadStatus::Failed;
        r.error = text;
        if (by_queue) ++r.queue_failures;
    });
}

void Inner::mark_stopped(std::uint64_t id, std::uint64_t downloaded) {
    update_record(*this, id, [&](DownloadRecord& r) {
        r.status = DownloadStatus::Stopped;
        // The count is capped at the size and never lowered. With a size of 1000 and 400 recorded,
        // a live count of 1200 gives 1000, while a run stopped at 0 before it got going keeps the
        // 400.
        auto run = r.size ? std::min(downloaded, *r.size) : downloaded;
        r.downloaded = std::max(r.downloaded, run);
    });
}

void Inner::clear_completion_action(std::uint64_t id) {
    update_record(*this, id, [](DownloadRecord& r) { r.completion.action = WhenDoneAction::None; });
}

// ---- stopping ---------------------------------------------------------------------------------------

void Inner::pause(const std::vector<std::uint64_t>& ids) {
    // Records changed here are gathered under the lock and written to the store after it.
    std::vector<DownloadRecord> to_save;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        for (auto id : ids) {
            if (auto* slot = r.find(id)) {
                auto& rec = slot->record;
                if (slot->run) {
                    // This only asks the run to stop; the run's own finish later marks the record
                    // and frees the slot. Without a run, a queued or failed download becomes
                    // stopped at once.
                    slot->run->cancel.cancel();
                } else if (rec.status == DownloadStatus::Queued || rec.status == DownloadStatus::Failed) {
                    rec.status = DownloadStatus::Stopped;
                    to_save.push_back(rec);
                }
                if (rec.queue_id) {
                    // Only a running queue gets the hold, which Inner::start lifts again.
                    if (auto* q = r.queue(*rec.queue_id); q && q->queue.running) q->held.insert(id);
                }
            }
            mark_changed(id);
        }
    }
    for (const auto& rec : to_save) store_->save_download(rec);
}

// Polls every 25 ms for up to 400 rounds, about 10 seconds. A slot without a run, or no slot at
// all, counts as stopped. False means that the time ran out or the sleep was cut short. The lock
// is never held across the wait.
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

// Queues are stopped before the runs, so that a freed place is not filled with the next download.
// The ids are collected first because pause takes the same mutex.
void Inner::stop_all() {
    std::vector<std::string> queues;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& q : records_->queues) {
            if (q.queue.running) queues.push_back(q.queue.id);
        }
    }
    for (const auto& q : queues) stop_queue(q);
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
    // Set before the slots are walked: a launch holding the mutex either sees the flag and gives
    // up, or has already put its run where the loop below cancels it.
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

// Starts every stopped or failed download that has no run; queued ones are left alone. Going
// through Inner::start also lifts their holds and clears their failure counts, and it takes the
// mutex itself, hence the list.
void Inner::resume_all() {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& [id, slot] : records_->slots) {
            if (!slot.run && (slot.record.status == DownloadStatus::Stopped ||
                              slot.record.status == DownloadStatus::Failed)) {
                ids.push_back(id);
            }
        }
    }
    start(ids);
}

// Counts slots that hold a run, so a download still in its finishing steps is included.
std::size_t Inner::active_count() const {
    std::lock_guard lock(records_->mutex);
    std::size_t n = 0;
    for (const auto& [id, slot] : records_->slots) n += slot.run ? 1 : 0;
    return n;
}

std::expected<void, std::string> platform_power_action(WhenDoneAction action, bool force) {
    return platform::power_action(action, force);
}

}  // namespace jorv::core
