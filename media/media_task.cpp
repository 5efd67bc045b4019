/*
 * Runs one HLS or DASH download for the manager and passes site downloads and probes on to their
 * own modules. run() asks placed_output about an output left by an earlier finish, then has
 * prepare() gather the client, headers and output path, fills in a StreamJob and awaits
 * download_stream. Meanwhile the Observer brings throttling, log lines, progress and the finish's
 * record back to the manager. One suffix ties the output to its work folder: the record stores the
 * folder, and cutting off the suffix gives the output again.
 */
#include "media/media_task.hpp"

#include "common/fmt.hpp"
#include "core/adds/adds.hpp"
#include "core/filename.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/queue_runner.hpp"
#include "core/manager/run_end.hpp"
#include "core/net/http.hpp"
#include "media/probe_task.hpp"
#include "media/site_task.hpp"

namespace jorv::media {

namespace fs = std::filesystem;

namespace media_task {

namespace {

// Part of the saved records: with another suffix, output_path would no longer recognise the work
// folder of a download already begun and would choose a name anew.
constexpr std::string_view kWorkSuffix = ".jorvpart.d";
constexpr std::uint32_t kMaxPiecesAtOnce = 16;

}  // namespace

// The bytes must pass the manager's limiter and then this download's own; they are counted only
// after both have let them through.
Task<void> Observer::throttle(std::uint64_t n) {
    co_await inner_->limiter().wait(n);
    co_await live_->limiter.wait(n);
    inner_->queues().count_bytes(n);
}

void Observer::log(std::string_view line) {
    live_->log(line);
}

void Observer::log(std::string_view line, core::Text said) {
    live_->log(line, std::move(said));
}

bool Observer::can_place() {
    // The finish's own record: every piece fetched, so that a start after a kill that lost the completion
    // finds the output in place instead of fetching the stream again.
    auto rec = inner_->record(id_);
    // Setting both to the same count leaves the mark that placed_output tests for: a size above
    // zero with downloaded equal to it.
    if (rec) rec->size = rec->downloaded = live_->progress().downloaded;
    return core::finish_stored(inner_->store(), rec);
}

void Observer::progress(const MediaProgress& r) {
    // Held to the end of the method, so that the meter's add and rate stay together and reports
    // reach the live progress one at a time.
    std::lock_guard meter_lock(meter_mutex_);
    meter_.add(r.bytes);
    auto speed = meter_.rate(meter_.now_window());
    live_->update_progress([&](core::Progress& p) {
        p.downloaded = r.bytes;
        // The size may be an estimate that falls short. Taking the larger number keeps the total
        // from dropping below what has arrived: 120 bytes of an expected 100 show a total of 120.
        p.total = r.size ? std::optional(std::max(*r.size, r.bytes)) : std::nullopt;
        p.speed = speed;
        p.eta.reset();
        auto at_least_1 = [](std::uint64_t v) { return std::max<std::uint64_t>(v, 1); };
        if (r.total > 0 && r.done > 0 && r.done < r.total) {
            // Remaining segments times the average bytes of a finished one, divided by the speed.
            // With 10 of 100 done, 50000000 bytes and a speed of 1000000, that is 90 * 5000000 /
            // 1000000 = 450.
            p.eta = (r.total - r.done) * (r.bytes / at_least_1(r.done)) / at_least_1(speed);
        } else if (r.total == 0 && !r.stage && speed != 0 && p.total && *p.total > r.bytes) {
            // Without a segment count the remaining bytes serve instead. The condition has already
            // ruled out a zero speed and a total that is not above the bytes received.
            p.eta = (*p.total - r.bytes) / speed;
        }
        p.running = r.in_flight;
        p.phase = r.stage ? core::DownloadStatus::Processing : core::DownloadStatus::Downloading;
        p.stage = r.stage;
        // A stage wins over a retry notice, and a retry notice over the segment count.
        p.status = r.stage       ? r.stage
                   : r.retrying  ? std::optional(r.retrying->english())
                   : r.total > 0 ? std::optional(fmt::format("{} / {} segments", r.done, r.total))
                                 : std::nullopt;
        p.status_text = r.stage ? std::nullopt : r.retrying;
        // The whole stream is shown as a single row that counts segments, not bytes: with 100
        // segments it runs from 0 to 99. The end is left unset while the total is unknown.
        core::SegmentInfo row;
        row.index = 0;
        row.start = 0;
        if (r.total > 0) row.end = r.total - 1;
        row.downloaded = r.done;
        row.active = r.in_flight > 0;
        row.speed = speed;
        row.state = fmt::format("{} of {} segments", r.done, r.total);
        p.segments = {std::move(row)};
    });
}

namespace {

// The output a finish placed before a kill took its completion with it: the finish's own record says
// every piece was fetched, the work folder is gone and the output is there.
std::optional<fs::path> placed_output(const core::DownloadRecord& rec) {
    if (!rec.size || *rec.size == 0 || rec.downloaded != *rec.size || !rec.temp_path ||
        rec.temp_path->size() <= kWorkSuffix.size() || !rec.temp_path->ends_with(kWorkSuffix))
        return std::nullopt;
    // "/d/film.mp4.jorvpart.d" gives "/d/film.mp4".
    fs::path output = rec.temp_path->substr(0, rec.temp_path->size() - kWorkSuffix.size());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*rec.temp_path, ec)) || ec) return std::nullopt;
    // A folder or a symbolic link under the output's name does not count, as the status is taken
    // without following links.
    if (!fs::is_regular_file(fs::symlink_status(output, ec))) return std::nullopt;
    return output;
}

}  // namespace

// A record that already has a work folder keeps its output, so a later start returns to the same
// folder. Otherwise a name is chosen here and stored in the manager, which makes this more than a
// lookup.
fs::path output_path(core::Inner& inner, const core::DownloadRecord& rec, const core::Settings& settings) {
    fs::path output;
    if (rec.temp_path && rec.temp_path->size() > 10 && rec.temp_path->ends_with(kWorkSuffix)) {
        output = rec.temp_path->substr(0, rec.temp_path->size() - kWorkSuffix.size());
    } else {
        auto name = rec.file_name;
        if (rec.media_audio_only && core::util::ext_of(name) != "m4a")
            name = core::adds::audio_file_name(name);
        output = fs::path(rec.save_dir) / name;
        std::error_code ec;
        // A path that belongs to another download forces a new name even under Overwrite; a file
        // that is merely on the disk does so only under the other settings. A dangling link counts
        // as existing.
        if (inner.path_taken_by_other(rec.id, output) ||
            (fs::exists(fs::symlink_status(output, ec)) &&
             settings.duplicate_action != core::DuplicateAction::Overwrite))
            output = core::util::unique_path(rec.save_dir, name, inner, rec.id);
        auto work = output;
        work += std::string(kWorkSuffix);
        // The name is taken from the output because unique_path may have changed it. Once stored,
        // the next start takes the first branch.
        inner.set_file_name_and_temp(rec.id, output.filename().string(), work.string());
    }
    return output;
}

namespace {

struct Prepared {
    core::http::Client client;
    core::http::HeaderMap headers;
    fs::path output;
};

// The client, the request headers and the output with its folder: the secret store, the record's save
// and the disk are reached here, so this runs on the blocking pool.
std::expected<Prepared, std::string> prepare(core::Inner& inner, const core::DownloadRecord& rec,
                                             const core::Settings& settings) {
    auto client = inner.client_for(settings);
    if (!client) return std::unexpected(client.error());

    // A stream sends its login up front: only one whose password is known (credentials_for).
    auto request = core::request_of(rec);
    // Cleared first, so that without a known password the request carries no user at all.
    request.user.reset();
    if (auto creds = inner.credentials_for(rec); creds && creds->second) {
        request.user = creds->first;
        request.password = creds->second;
    }
    auto headers = core::http::base_headers(request, settings.effective_user_agent());
    core::http::add_credentials(headers, request);

    auto output = output_path(inner, rec, settings);
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
        // Only the error code tells of a failure: create_directories also returns false when the
        // folder already exists.
        if (ec)
            return std::unexpected(
                fmt::format("cannot create {}: {}", output.parent_path().string(), ec.message()));
    }
    return Prepared{*client, std::move(headers), std::move(output)};
}

}  // namespace

Task<core::FetchOutcome> run(std::shared_ptr<core::Inner> inner, core::DownloadRecord rec,
                             core::Settings settings, std::shared_ptr<core::Live> live) {
    using core::FetchOutcome;
    auto placed_job = [rec] { return placed_output(rec); };
    if (auto placed = co_await core::rt::blocking(std::move(placed_job))) {
        live->log("The finished file is already in place: " + placed->string());
        std::error_code ec;
        co_return FetchOutcome{FetchOutcome::Completed{*placed, fs::file_size(*placed, ec)}};
    }
    // A named job: g++ 12 mishandles closures built inside a co_await expression.
    auto prepare_job = [inner, rec, settings] { return prepare(*inner, rec, settings); };
    auto prepared = co_await core::rt::blocking(std::move(prepare_job));
    if (!prepared) co_return FetchOutcome{FetchOutcome::Failed{core::Failure::words(prepared.error())}};
    // Taken from the prepared values and not from rec: output_path stores a newly chosen name in
    // the manager, and this copy of the record does not see it.
    auto output = prepared->output;
    auto work = output;
    // Must be built exactly as in output_path, or the pieces would go to a folder other than the
    // one the record names.
    work += std::string(kWorkSuffix);

    StreamJob job;
    job.address = rec.url;
    job.headers = std::move(prepared->headers);
    job.client = std::move(prepared->client);
    job.variant = rec.media_variant;
    job.audio = rec.media_audio;
    job.audio_only = rec.media_audio_only;
    job.output = output;
    job.work = work;
    // The engine's one rule for ffmpeg (the setting, else the program's own copy, else the usual places).
    job.ffmpeg_hint = inner->ffmpeg_path(settings);
    // Zero becomes 1, 8 stays 8 and 40 is cut to 16.
    job.pieces_at_once = rec.max_connections == 0 ? 1 : std::min(rec.max_connections, kMaxPiecesAtOnce);
    // A setting below 3 is raised to 3.
    job.attempts = std::max<std::uint32_t>(settings.max_retries, 3);
    // Lets the stream code ask for a free name beside the wanted one without knowing the manager.
    // The closure shares ownership of the manager, so it stays usable as long as the job keeps it.
    job.free_path = [inner, id = rec.id](const fs::path& wanted) {
        return core::util::unique_path(wanted.parent_path(), wanted.filename().string(), *inner, id);
    };

    live->update_progress([](core::Progress& p) { p.phase = core::DownloadStatus::Downloading; });
    live->log(fmt::format("Downloading {} stream{}", rec.kind == core::Kind::Dash ? "DASH" : "HLS",
                          rec.media_audio_only ? " (audio only)" : ""));
    auto observer = std::make_shared<Observer>(inner, live, rec.id);
    auto result = co_await download_stream(std::move(job), observer, live->cancel, live->play_handle);
    if (result) {
        if (result->note) live->log(*result->note);
        co_return FetchOutcome{FetchOutcome::Completed{result->path, result->size}};
    }
    // A cancelled stream ends as Paused rather than Failed, and its work folder is not removed
    // here.
    if (result.error().kind() == MediaError::Kind::Cancelled) co_return FetchOutcome{FetchOutcome::Paused{}};
    co_return FetchOutcome{FetchOutcome::Failed{result.error().failure()}};
}

}  // namespace media_task

// Keep this in step with run() below, which sends every kind but Site to media_task: a kind added
// only here would be run as a stream.
bool Seam::runs(core::Kind kind) const {
    return kind == core::Kind::Hls || kind == core::Kind::Dash || kind == core::Kind::Site;
}

Task<core::FetchOutcome> Seam::run(std::shared_ptr<core::Inner> inner, core::DownloadRecord record,
                                   core::Settings settings, std::shared_ptr<core::Live> live) {
    if (record.kind == core::Kind::Site)
        return site_task::run(std::move(inner), std::move(record), std::move(settings), std::move(live));
    return media_task::run(std::move(inner), std::move(record), std::move(settings), std::move(live));
}

// The manager goes on by reference, so it has to live until the returned task has finished.
Task<std::expected<core::MediaInfo, core::adds::SiteFailure>> Seam::describe_site(core::Inner& inner,
                                                                                  std::string address,
                                                                                  core::ProbeRequest request,
                                                                                  core::Settings settings) {
    return site_task::describe_page(inner, std::move(address), std::move(request), std::move(settings));
}

// The manager and the settings are left unnamed because the client and headers arrive ready made.
Task<std::expected<core::MediaInfo, std::string>> Seam::probe_stream(core::Inner&, core::http::Client client,
                                                                     core::http::HeaderMap headers,
                                                                     std::string address,
                                                                     core::ProbeRequest request,
                                                                     core::Settings) {
    return probe_task::probe_stream(std::move(client), std::move(headers), std::move(address),
                                    std::move(request));
}

Task<std::optional<core::ProbeResult>> Seam::probe_x_photo(core::Inner& inner, core::adds::XPost post,
                                                           core::ProbeRequest request,
                                                           core::Settings settings, int depth) {
    return probe_task::probe_x_photo(inner, std::move(post), std::move(request), std::move(settings), depth);
}

}  // namespace jorv::media
