// Starting one download's run: the launch, and the fetch over the segmented engine with its restart
// rule, with the sources, clients and credentials it is built from.
#include <algorithm>

#include "common/url.hpp"
#include "core/adds/wetransfer.hpp"
#include "core/engine/policy.hpp"
#include "core/filename.hpp"
#include "core/manager/engine_host.hpp"
#include "core/manager/fetch_outcome.hpp"
#include "core/manager/media_seam.hpp"
#include "core/manager/records.hpp"
#include "core/manager/request_login.hpp"
#include "core/net/ftp.hpp"
#include "core/net/http_source.hpp"
#include "core/run_knobs.hpp"
#include "core/util_sites.hpp"

namespace jorv::core {

// Carries a download from a start request to the end of its run. A start checks that new work is
// admitted, clears what the queues hold against each id and launches the ids one by one, tied by a
// shared batch when the request has two or more. The launch claims the slot under the records
// lock, then saves, announces and spawns the run with that lock released. The run picks the media
// path, an already placed file or the segmented engine, and hands its one outcome to the run's
// end. Sources and credentials are worked out from copies of the record.
std::shared_ptr<StartedTogether> Inner::together(std::size_t count) {
    if (count < 2) return nullptr;
    auto batch = std::make_shared<StartedTogether>();
    batch->id = batches_.fetch_add(1, std::memory_order_relaxed) + 1;
    return batch;
}

std::expected<void, Failure> Inner::start(const std::vector<std::uint64_t>& ids) {
    return start_in(ids, together(ids.size()));
}

// Success means only that the work was admitted: an id that is unknown, already running or
// completed is passed over by launch without an error. With ids {7, 7} a batch is made, but the
// second launch finds the run of the first and adds no member.
std::expected<void, Failure> Inner::start_in(const std::vector<std::uint64_t>& ids,
                                             const std::shared_ptr<StartedTogether>& batch) {
    if (auto admitted = admit_work(); !admitted) return admitted;
    for (auto id : ids) {
        {
            // The scope ends before launch, which takes the records lock itself.
            std::lock_guard lock(records_->mutex);
            for (auto& q : records_->queues) q.held.erase(id);
            if (auto* slot = records_->find(id)) slot->record.queue_failures = 0;
        }
        launch(id, std::nullopt, batch);
    }
    return {};
}

// The members are copied under the records lock because launch appends to the same shared batch
// under it. While start_in is still in its loop, the answer can be shorter than the final batch.
std::vector<std::uint64_t> Inner::batch_of(std::uint64_t id) const {
    std::lock_guard lock(records_->mutex);
    const auto* slot = records_->find(id);
    if (!slot || !slot->batch) return {};
    return slot->batch->members;
}

void Inner::launch(std::uint64_t id, std::optional<std::string> queue,
                   std::shared_ptr<StartedTogether> batch) {
    std::shared_ptr<Live> live;
    DownloadRecord copy;
    // Read here because the batch is moved into the slot further down, before the event needs its
    // number. Numbers begin at 1, so 0 means no batch.
    const std::uint64_t batch_id = batch ? batch->id : 0;
    {
        auto& r = *records_;
        std::lock_guard lock(r.mutex);
        auto* slot = r.find(id);
        // The service lock and the shutdown are looked at again here, since either may have begun
        // after start_in was admitted. Testing for a run and setting it happen under one lock, so
        // two callers cannot both start the same download.
        if (!slot || slot->run || slot->record.status == DownloadStatus::Completed || service_locked() ||
            shutting_down()) {
            return;
        }
        // No run is made while the file is being moved; the wish to start is only noted, and the
        // batch does not get this id.
        if (slot->moving) {
            // A user's start outranks a queue's.
            if (!slot->start_after_move || !queue) slot->start_after_move = queue;
            return;
        }
        auto& rec = slot->record;
        auto rate = knobs::rate_of(rec.speed_limit);
        // The log of earlier attempts goes on in the new run, with a dash line marking where this
        // one begins. An empty log gets no dash.
        auto lines = take_log(*slot);
        if (!lines.empty()) lines.push_back({"\u2014", std::nullopt});
        auto connections = knobs::connections(rec.max_connections);
        live = Live::create(connections, rate, std::move(lines));
        if (rec.play_while_downloading) live->playback->set_active();
        live->play_handle->player_open.store(play_->is_open(id), std::memory_order_release);
        // Starts the new run's progress from the saved numbers, so that a download with 300 of
        // 1000 bytes does not begin at 0.
        live->update_progress([&rec](Progress& p) {
            p.downloaded = rec.downloaded;
            p.total = rec.size;
        });
        slot->run = live;
        rec.status = DownloadStatus::Connecting;
        set_failure(rec, std::nullopt);
        rec.last_try_at = time_->wall_ms();
        slot->run_queue = queue;
        // Only the starts that run count: "2 of 3" names downloads that are on their way.
        if (batch) batch->members.push_back(id);
        // A start without a batch stores null, which ends the download's tie to the batch of an
        // earlier start.
        slot->batch = std::move(batch);
        // The copy lets the store be written after the records lock is released.
        copy = rec;
        r.mark_changed(id);
        r.active.insert(id);
    }
    store_->save_download(copy);
    // Sent before the task is spawned, so that the start is announced ahead of anything the run
    // itself emits.
    emit(CoreEvent{CoreEvent::DownloadStarted{id, !queue.has_value(), batch_id}});
    spawn_task(run_download(id, live));
}

// Turns an exception from the fetch into a failed outcome, so that the run's end is still reached.
// The outcome is kept in a variable because a coroutine cannot await inside a catch block.
Task<void> Inner::run_download(std::uint64_t id, std::shared_ptr<Live> live) {
    auto self = shared_from_this();
    FetchOutcome outcome{FetchOutcome::Failed{Failure::words("internal error")}};
    try {
        auto handle = rt::spawn(fetch_with_fallback(id, live));
        outcome = co_await handle.join();
    } catch (const std::exception& e) {
        outcome =
            FetchOutcome{FetchOutcome::Failed{Failure::words(std::string("internal error: ") + e.what())}};
    } catch (...) {
        outcome = FetchOutcome{FetchOutcome::Failed{Failure::words("internal error: unknown failure")}};
    }
    co_await run_end_->finish(id, live, std::move(outcome));
}

namespace {

struct Prepared {
    std::shared_ptr<Source> source;
    std::optional<ResumeState> resume;
};

// Most starts have their part file, or no bytes yet: the rows are read only when they can tell.
std::optional<std::filesystem::path> placed_file(Store& store, const DownloadRecord& rec) {
    // With a size of 1000, 400 downloaded bytes end here without a read of the store, while 1000
    // go on to the segment rows. The size is tested for being known, not for being above zero.
    if (!rec.temp_path || !rec.size || rec.downloaded != *rec.size) return std::nullopt;
    return engine::placed_file(rec, store.load_segments(rec.id));
}

}  // namespace

// The steps here work on copies of the record and settings taken at the start. Media kinds leave
// first, as they use neither the source nor the resume point built below.
Task<FetchOutcome> Inner::fetch_with_fallback(std::uint64_t id, std::shared_ptr<Live> live) {
    auto self = shared_from_this();
    auto rec = record(id);
    if (!rec) co_return FetchOutcome{FetchOutcome::Failed{Failure::words("download was removed")}};
    auto settings = this->settings();
    if (rec->kind == Kind::Hls || rec->kind == Kind::Dash || rec->kind == Kind::Site) {
        if (!media_ || !media_->runs(rec->kind))
            co_return FetchOutcome{FetchOutcome::Failed{Failure::words(std::string(kNoMediaText))}};
        auto out = co_await media_->run(self, *rec, std::move(settings), live);
        // The player stops waiting for pieces that will not come.
        if (std::holds_alternative<FetchOutcome::Failed>(out.kind)) live->play_handle->set_failed();
        co_return out;
    }
    // Killed once the finished file was in place and before that was recorded: the file is finished,
    // and the server is not asked for it again.
    auto look = [self, rec = *rec] { return placed_file(self->store(), rec); };
    if (auto placed = co_await rt::blocking(std::move(look))) {
        live->log("The finished file is already in place: " + path_text(*placed));
        // The size can be read without a test: placed_file gives a path only for a record that has
        // one.
        co_return FetchOutcome{FetchOutcome::Completed{*placed, *rec->size}};
    }
    // A WeTransfer link is fetched from the direct address the service gives; the record keeps its link.
    DownloadRecord fetch_rec = *rec;
    if (auto link = wetransfer::link_of(rec->url)) {
        auto get_client = [self, settings] { return self->client_for(settings); };
        auto client = co_await rt::blocking(std::move(get_client));
        if (!client) co_return FetchOutcome{FetchOutcome::Failed{Failure::words(client.error())}};
        auto direct = co_await wetransfer::direct_link(*client, *link);
        if (!direct) co_return FetchOutcome{FetchOutcome::Failed{Failure::words(direct.error())}};
        // Once set, the name is locked, so later runs keep it, as they keep a name locked earlier.
        if (!rec->name_locked) set_name_locked(id, util::sanitize_file_name(direct->name));
        fetch_rec.url = direct->url;
        // The final address and cookies belong to the link, not to the direct address. They are
        // dropped from the copy alone; the saved record keeps them.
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
    if (!prepared) co_return FetchOutcome{FetchOutcome::Failed{Failure::words(prepared.error())}};
    // For example, 500 bytes are recorded but the resume point came back empty: the engine then
    // gets no resume state.
    if (!prepared->resume && rec->downloaded > 0)
        live->log("Previous progress cannot be resumed; starting over");
    auto host = std::make_shared<Host>(self);
    RunOptions options{.retry_delay = std::chrono::seconds(settings.retry_delay_secs),
                       .request_timeout = std::chrono::seconds(settings.timeout_secs),
                       .max_retries = settings.max_retries};
    auto out = co_await engine::run_with_restarts(prepared->source, host, live, id, options,
                                                  std::move(prepared->resume));
    // The path here is the part file's, whereas the early return above gives that of the file
    // already in place.
    if (auto* c = out.get<RunOutcome::Completed>())
        co_return FetchOutcome{FetchOutcome::Completed{c->part_path, c->total}};
    if (out.is<RunOutcome::Paused>()) co_return FetchOutcome{FetchOutcome::Paused{}};
    if (auto* f = out.get<RunOutcome::Failed>())
        co_return FetchOutcome{FetchOutcome::Failed{f->text, f->part_removed}};
    co_return FetchOutcome{FetchOutcome::Failed{Failure::words("unexpected end of the download")}};
}

std::expected<http::Client, std::string> Inner::client_for(const Settings& settings) {
    return clients_->get(settings, *this);
}

// The download's own user comes first, then the first site login whose pattern matches, then the
// user information in the address. An own user without a stored password still ends the search,
// with the password left empty.
std::optional<std::pair<std::string, std::optional<std::string>>> Inner::credentials_for(
    const DownloadRecord& rec) const {
    if (rec.user && !rec.user->empty())
        return std::pair{*rec.user, secret("download:" + std::to_string(rec.id))};
    auto parsed = common::url::parse(rec.url);
    if (!parsed) return std::nullopt;
    // The login is copied out, so that its secret is looked up after the settings have been read,
    // not during it.
    auto login = settings_.read([&](const Settings& s) -> std::optional<SiteLogin> {
        for (const auto& l : s.site_logins)
            if (util::site_matches(l.pattern, *parsed)) return l;
        return std::nullopt;
    });
    if (login) return std::pair{login->user, secret("login:" + login->id)};
    // An address with bob:p%40ss before the host gives user bob and password p@ss. A user name
    // alone gives no password rather than an empty one.
    if (!parsed->username().empty()) {
        std::optional<std::string> password;
        if (!parsed->password().empty()) password = common::url::percent_decode_lossy(parsed->password());
        return std::pair{common::url::percent_decode_lossy(parsed->username()), password};
    }
    return std::nullopt;
}

RequestContext with_saved_login(const Inner& inner, RequestContext request, const std::string& address) {
    // This record has no user of its own, so credentials_for can only answer from the site logins
    // or the address.
    DownloadRecord bare;
    bare.url = address;
    auto saved = inner.credentials_for(bare);
    if (!request.user && saved) request.user = saved->first;
    if (!request.password && saved) request.password = saved->second;
    return request;
}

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
        // A recorded size is passed on only once bytes have been downloaded; at 0 bytes the source
        // is told of none.
        if (rec.downloaded > 0) known = rec.size;
        auto made = ftp::source(rec.url, user, password, std::chrono::seconds(settings.timeout_secs), known,
                                settings, *this);
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<Source>(std::move(*made));
    }
    auto client = client_for(settings);
    if (!client) return std::unexpected(client.error());
    // Its own login, a site login or the address's user information: whichever credentials_for found.
    auto request = request_of(rec);
    // Replaces whatever login request_of put in, also with nothing when no credentials were found.
    request.user = creds ? std::optional(creds->first) : std::nullopt;
    request.password = creds ? creds->second : std::nullopt;
    auto a = http_source::args_for(request, rec.url, settings.effective_user_agent());
    a.size = rec.size;
    a.final_url = rec.final_url;
    a.etag = rec.etag;
    a.last_modified = rec.last_modified;
    a.client = *client;
    return std::make_shared<HttpSource>(std::move(a));
}

// Anything but a definite true for resumable, an unknown value included, means no resume. The
// store is read only after these tests, and that read is why fetch_with_fallback calls this on the
// blocking pool.
std::optional<ResumeState> Inner::resume_point(const DownloadRecord& rec) {
    if (rec.resumable != true || !rec.temp_path) return std::nullopt;
    return engine::resume_point(rec, store_->load_segments(rec.id));
}

}  // namespace jorv::core
