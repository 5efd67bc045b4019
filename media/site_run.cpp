// The site download's run: the tool started on the record's job, its marker lines turned into progress,
// a pause that stops its whole group, and the finished file found.

#include "common/awaitable_operators.hpp"
#include "common/fmt.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/filename.hpp"
#include "core/manager/inner.hpp"
#include "core/rt.hpp"
#include "media/engine.hpp"
#include "media/media_task.hpp"
#include "media/site_play.hpp"
#include "media/site_task.hpp"
#include "media/site_tool.hpp"
#include "media/tools.hpp"

namespace jorv::media::site_task {

namespace fs = std::filesystem;
using core::FetchOutcome;

namespace {

constexpr std::string_view kWorkSuffix = ".jorvpart.d";
constexpr std::size_t kKeptErrorLines = 40;

struct Reading {
    site::Tally tally;
    std::optional<fs::path> final_path;
    bool live = false;
};

struct Ctx {
    const core::DownloadRecord& rec;
    const site::Job& job;
    std::optional<fs::path> cwd;
    std::shared_ptr<core::PlayHandle> play;
    std::shared_ptr<media_task::Observer> observer;
};

std::optional<std::string> rest_after(std::string_view line, std::string_view marker) {
    if (!line.starts_with(marker)) return std::nullopt;
    return std::string(common::text::trim_white_space(line.substr(marker.size())));
}

// A reported file counts only in the work folder, under the tool's name.
bool plausible(const fs::path& p, const site::Job& job) {
    auto normal = p.lexically_normal();
    return normal.parent_path() == job.temp.lexically_normal() &&
           normal.filename().native().starts_with(site::kToolStem);
}

void report(const Reading& r, Ctx& c) {
    MediaProgress p;
    for (const auto& [id, e] : r.tally.entries()) p.bytes += e.downloaded;
    p.size = r.tally.total();
    std::uint32_t finished = 0;
    for (const auto& [id, e] : r.tally.entries()) finished += e.finished ? 1 : 0;
    auto wanted = std::max<std::uint32_t>(r.tally.requested_count(), 1);
    if (finished >= wanted) p.stage = r.tally.requested_count() < 2 ? "Finishing" : "Merging audio and video";
    p.in_flight = 1;
    c.observer->progress(p);
}

void take_line(std::string_view raw, Reading& r, Ctx& c) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    auto line = common::utf8::lossy(raw);
    if (auto progress = site::parse_progress(line)) {
        r.tally.update(*progress);
        if (c.play) c.play->update_growing(progress->format, progress->total, progress->finished);
        report(r, c);
    } else if (auto formats = rest_after(line, "JORVREQ ")) {
        r.tally.requested(*formats);
        c.observer->log("Formats: " + *formats);
        if (c.play)
            c.play->set_growing(*formats, c.rec.media_audio_only, c.job.temp, std::string(site::kToolStem));
    } else if (auto file = rest_after(raw, "JORVFILE ")) {
        // The path's own bytes: a folder name that is not UTF-8 still names the file.
        fs::path p = *file;
        if (c.cwd && !file->starts_with('/')) p = *c.cwd / p;
        if (plausible(p, c.job)) r.final_path = p;
    } else if (auto flag = rest_after(line, "JORVLIVE ")) {
        if (common::text::ascii_lower(*flag) == "true") r.live = true;
    } else if (!common::text::trim_white_space(line).empty()) {
        c.observer->log("yt-dlp: " + line);
    }
}

// The error output's non-blank lines, logged, and the last 40 of them.
std::string kept_errors(std::string_view err, media_task::Observer& observer) {
    std::vector<std::string> kept;
    for (auto& line : core::proc::lines_of(err)) {
        auto text = common::utf8::lossy(line);
        if (common::text::trim_white_space(text).empty()) continue;
        observer.log("yt-dlp: " + text);
        kept.push_back(std::move(text));
    }
    if (kept.size() > kKeptErrorLines) kept.erase(kept.begin(), kept.end() - kKeptErrorLines);
    std::string joined;
    for (const auto& l : kept) joined += (joined.empty() ? "" : "\n") + l;
    return joined;
}

std::optional<std::uint64_t> rate_limit(const core::DownloadRecord& rec, const core::Settings& settings) {
    std::optional<std::uint64_t> own, all;
    if (rec.speed_limit && *rec.speed_limit != 0) own = *rec.speed_limit * 1024;
    if (settings.speed_limit_enabled) all = std::max<std::uint64_t>(settings.speed_limit, 1) * 1024;
    if (own && all) return std::min(*own, *all);
    return own ? own : all;
}

struct Started {
    site::Job job;
    fs::path output;
};

// The paths are absolute: the tool runs in the work folder, and a relative save folder would be taken
// from there.
std::expected<Started, std::string> job_for(core::Inner& inner, const core::DownloadRecord& rec,
                                            const core::Settings& settings, fs::path tool) {
    std::error_code ec;
    auto output = fs::absolute(media_task::output_path(inner, rec, settings), ec);
    if (ec) return std::unexpected(MediaError::io(ec).display());
    Started s;
    s.output = output;
    auto& job = s.job;
    job.limit = rate_limit(rec, settings);
    job.url = rec.url;
    job.site = site_options(inner, core::request_of(rec), rec.url, settings);
    job.program = std::move(tool);
    job.output = fs::path(output).replace_extension();
    job.temp = output;
    job.temp += std::string(kWorkSuffix);
    job.ffmpeg = inner.ffmpeg_path(settings);
    job.variant = rec.media_variant;
    job.retries = std::max<std::uint32_t>(settings.max_retries, 3);
    job.fragments = std::clamp<std::uint32_t>(rec.max_connections, 1, 16);
    job.audio_only = rec.media_audio_only;
    return s;
}

// The tool's file moved to the output's name with the tool's extension. A name the download did not
// reserve (the tool chose another container) is not taken from a file already there.
std::expected<fs::path, std::string> move_into_place(core::Inner& inner, const core::DownloadRecord& rec,
                                                     const fs::path& made, const site::Job& job,
                                                     const fs::path& reserved) {
    auto suffix = made.filename().native().substr(site::kToolStem.size());
    auto target = fs::path(job.output.native() + suffix);
    std::error_code ec;
    if (target != reserved && fs::exists(fs::symlink_status(target, ec)))
        target = core::util::unique_path(target.parent_path(), target.filename().string(), inner, rec.id);
    fs::rename(made, target, ec);
    if (ec) return std::unexpected(MediaError::io(ec).display());
    return target;
}

// Stops the tool's group while its output is still taken, so that the pipe's reader is never held up.
Task<void> stop_reading(core::proc::Child& child) {
    using namespace common::awaitable_operators;
    auto drain = [](core::proc::Child& c) -> Task<void> {
        while (co_await c.read_stdout()) {
        }
    };
    co_await (site::stop_group(child) && drain(child));
}

// The tool's output to its end, line by line.
Task<void> read_lines(core::proc::Child& child, Reading& r, Ctx& c) {
    std::string pending;
    while (auto chunk = co_await child.read_stdout()) {
        pending += *chunk;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            take_line(std::string_view(pending).substr(0, nl), r, c);
            pending.erase(0, nl + 1);
        }
    }
    if (!pending.empty()) take_line(pending, r, c);
}

// The tool run to its end in the work folder: the file it made, moved to the output's name, or the run's
// failure. With a saved description the tool does not describe the page again.
Task<FetchOutcome> run_tool(core::Inner& inner, const Started& started, Ctx& c,
                            const core::rt::CancelToken& cancel, const std::optional<fs::path>& description) {
    const auto& job = started.job;
    std::error_code ec;
    fs::create_directories(job.temp, ec);
    if (!ec && job.output.has_parent_path()) fs::create_directories(job.output.parent_path(), ec);
    if (ec) co_return FetchOutcome{FetchOutcome::Failed{MediaError::io(ec).failure()}};

    auto args = site::download_args_for(job, c.play != nullptr);
    c.observer->log(fmt::format("Running yt-dlp {} {}", job.program.string(), fmt::join(args, " ")));
    auto program = job.program;
    if (program.is_relative() && std::distance(program.begin(), program.end()) >= 2) {
        program = fs::absolute(program, ec);
        if (ec) co_return FetchOutcome{FetchOutcome::Failed{MediaError::io(ec).failure()}};
    }
    auto command = site::base_command(program, job.site);
    command.args.insert(command.args.end(), args.begin(), args.end());
    // The tool expands what a path holds: the description is named from its working folder.
    if (description && description->parent_path() == job.temp)
        command.args.insert(command.args.end(), {"--load-info-json", description->filename().native()});
    else if (description)
        command.args.insert(command.args.end(), {"--load-info-json", description->native()});
    else
        command.args.insert(command.args.end(), {"--", job.url});
    command.cwd = c.cwd;
    // The part files live there: a tool an earlier run left behind must not write them beside this one.
    command.work_folder = job.temp;
    command.out = core::proc::Output::Stream;
    command.err = core::proc::Output::Collect;
    command.collect_cap = 256 * 1024;
    auto secrets = site::prepare(command, inner.data_dir());
    if (!secrets) co_return FetchOutcome{FetchOutcome::Failed{secrets.error().failure()}};
    auto child = core::proc::Child::spawn(co_await asio::this_coro::executor, std::move(command));
    if (!child)
        co_return FetchOutcome{
            FetchOutcome::Failed{core::Failure::words("could not start yt-dlp: " + child.error())}};

    Reading r{site::Tally(job.known), std::nullopt, false};
    // One race with the pause for the whole output, not one per piece of it: each race costs the runtime
    // several thread wake-ups.
    auto read = co_await common::race(read_lines(*child, r, c), cancel.wait());
    if (read.index() == 1) {
        co_await stop_reading(*child);
        co_return FetchOutcome{FetchOutcome::Paused{}};
    }
    auto ended = co_await common::race(child->wait(), cancel.wait());
    if (ended.index() == 1) {
        co_await stop_reading(*child);
        co_return FetchOutcome{FetchOutcome::Paused{}};
    }
    auto& exit = std::get<0>(ended);
    auto errors = kept_errors(exit.err, *c.observer);
    if (r.live) co_return FetchOutcome{FetchOutcome::Failed{MediaError::live().failure()}};
    if (!exit.success())
        co_return FetchOutcome{FetchOutcome::Failed{core::Failure::words(explain(site::error_from(errors)))}};

    auto made = r.final_path && fs::is_regular_file(*r.final_path, ec)
                    ? r.final_path
                    : site::find_output(job.temp / site::kToolStem);
    if (!made)
        co_return FetchOutcome{
            FetchOutcome::Failed{core::Failure::words("yt-dlp finished but the file is missing")}};
    // The per-format files the player reads stay in the work folder; the rest of them go.
    if (c.play) c.play->tidy_parts(*made, job.temp, site::kToolStem);
    // As a stream's output: in place only once the list can say so, else the next run finds it here.
    auto can_place = [observer = c.observer] { return observer->can_place(); };
    if (!co_await core::rt::blocking(std::move(can_place)))
        co_return FetchOutcome{FetchOutcome::Failed{core::Failure::words(std::string(kKeptUntilSaved))}};
    auto result = move_into_place(inner, c.rec, *made, job, started.output);
    if (!result) co_return FetchOutcome{FetchOutcome::Failed{core::Failure::words(result.error())}};
    auto size = fs::file_size(*result, ec);
    if (ec) co_return FetchOutcome{FetchOutcome::Failed{MediaError::io(ec).failure()}};
    bool kept_for_player = false;
    if (c.play && c.play->player_open.load()) {
        c.play->set_output(*result);
        c.play->left_behind(job.temp);
        kept_for_player = true;
    }
    if (!kept_for_player) fs::remove_all(job.temp, ec);
    co_return FetchOutcome{FetchOutcome::Completed{*result, size}};
}

}  // namespace

Task<FetchOutcome> run(std::shared_ptr<core::Inner> inner, core::DownloadRecord rec, core::Settings settings,
                       std::shared_ptr<core::Live> live) {
    auto tool = ytdlp_path(*inner, settings);
    if (!tool)
        co_return FetchOutcome{FetchOutcome::Failed{core::Failure::words(
            "yt-dlp is needed for videos from websites: install it in Options → Downloads")}};
    tools::ytdlp_maybe_update(inner, settings);
    // The record's save, the disk and the secret store are reached here: on the blocking pool.
    auto prepare_job = [inner, rec, settings, program = *tool] {
        return job_for(*inner, rec, settings, program);
    };
    auto started = co_await core::rt::blocking(std::move(prepare_job));
    if (!started) co_return FetchOutcome{FetchOutcome::Failed{core::Failure::words(started.error())}};
    const auto& job = started->job;
    live->update_progress([](core::Progress& p) { p.phase = core::DownloadStatus::Downloading; });
    live->log(fmt::format("Downloading the video on {} with yt-dlp{}{}", rec.url,
                          rec.media_audio_only ? " (audio only)" : "",
                          job.ffmpeg ? "" : "; ffmpeg not found, so only formats with sound built in"));
    Ctx c{rec, job, job.temp, nullptr, std::make_shared<media_task::Observer>(inner, live, rec.id)};
    std::optional<fs::path> description;
    if (rec.play_while_downloading) {
        c.play = live->play_handle;
        auto played = co_await fetch_for_playing(inner, rec, settings, job, live, c.observer);
        if (auto* done = std::get_if<engine::Outcome>(&played))
            co_return FetchOutcome{FetchOutcome::Completed{done->path, done->size}};
        if (std::holds_alternative<Stopped>(played)) co_return FetchOutcome{FetchOutcome::Paused{}};
        description = std::get<HandOver>(played).description;
    }
    co_return co_await run_tool(*inner, *started, c, live->cancel, description);
}

}  // namespace jorv::media::site_task
