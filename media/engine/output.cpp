// The output: the joined tracks converted by ffmpeg or kept in their container, under a name that takes
// no file already there, and the work folder cleaned.
#include <algorithm>

#include "common/fmt.hpp"
#include "common/text.hpp"
#include "core/filename.hpp"
#include "core/proc/proc.hpp"
#include "media/engine/parts.hpp"

namespace jorv::media::engine {

namespace fs = std::filesystem;
using core::rt::CancelToken;

namespace {

// The output path once the engine gave it another extension: never a file that is already there.
fs::path with_extension(const StreamJob& job, const fs::path& output, std::string_view ext) {
    auto next = output;
    next.replace_extension(std::string(ext));
    if (next == output) return output;
    if (job.free_path) return job.free_path(next);
    struct NoClaims : core::util::PathClaims {
        bool path_taken_by_other(std::optional<std::uint64_t>, const fs::path&) const override {
            return false;
        }
    } none;
    return core::util::unique_path(next.parent_path(), next.filename().string(), none, std::nullopt);
}

// "opus" or "vorbis" when that is the track's sound: WebM carries nothing else, other containers say so
// in their codecs.
std::optional<std::string> ogg_audio(const Track& track) {
    auto codecs = common::text::ascii_lower(track.codecs.value_or(""));
    if (codecs.find("vorbis") != std::string::npos) return "vorbis";
    if (codecs.find("opus") != std::string::npos || track.container == Container::WebM) return "opus";
    return std::nullopt;
}

// The job's output with the extension the plan calls for when it has none or one the audio cannot go in.
fs::path output_path(const resolve::StreamPlan& plan, const StreamJob& job, bool with_ffmpeg) {
    auto output = job.output;
    if (!ext_of(output)) {
        auto ext = plan.tracks[0].container == Container::WebM ? "webm" : job.audio_only ? "m4a" : "mp4";
        output = with_extension(job, output, ext);
    }
    // The m4a container takes no Opus or Vorbis: such audio keeps a container that does.
    if (with_ffmpeg && job.audio_only) {
        if (auto codec = ogg_audio(plan.tracks[0])) {
            auto e = ext_of(output).value_or("");
            if (e != "webm" && e != "mkv" && !(e == "opus" && *codec == "opus"))
                output = with_extension(job, output, "webm");
        }
    }
    return output;
}

// ffmpeg's run into "{stem}.jorv-tmp.{ext}", renamed over the output.
Task<std::expected<fs::path, MediaError>> convert(const std::vector<ffmpeg::Input>& joined,
                                                  const fs::path& output, const fs::path& ffmpeg,
                                                  const StreamJob& job, MediaObserver& observer,
                                                  const CancelToken& cancel) {
    auto stem = output.stem().string();
    auto ext = output.extension().string();
    auto tmp = output.parent_path() / fmt::format("{}.jorv-tmp.{}", stem.empty() ? "output" : stem,
                                                  ext.size() > 1 ? ext.substr(1) : "mp4");
    auto args = ffmpeg::args(joined, tmp, true, job.audio_only);
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    observer.log("Running ffmpeg " + line);
    auto ran = co_await run_ffmpeg(ffmpeg, args, cancel, job.work);
    if (!ran && ran.error().kind() == MediaError::Kind::Ffmpeg &&
        std::find(args.begin(), args.end(), "aac_adtstoasc") != args.end()) {
        observer.log(fmt::format("ffmpeg failed ({}); retrying without the AAC bitstream filter",
                                 ran.error().detail()));
        ran = co_await run_ffmpeg(ffmpeg, ffmpeg::args(joined, tmp, false, job.audio_only), cancel, job.work);
    }
    std::error_code ec;
    if (!ran) {
        fs::remove(tmp, ec);
        co_return std::unexpected(ran.error());
    }
    fs::remove(output, ec);
    fs::rename(tmp, output, ec);
    if (ec) co_return std::unexpected(MediaError::io(ec));
    co_return output;
}

// The extension a lone track keeps without ffmpeg: the output's when its container takes it.
std::string kept_extension(Container container, const std::string& e, bool audio_only) {
    switch (container) {
        case Container::WebM:
            return (e == "mkv" || e == "webm") ? e : "webm";
        case Container::Mp4:
            if (e == "mp4" || e == "m4a" || e == "m4v" || e == "mov") return e;
            return audio_only ? "m4a" : "mp4";
        case Container::Adts:
            return "aac";
        case Container::Mp3:
            return "mp3";
        case Container::Ts:
            return "ts";
    }
    return {};
}

// The one joined track moved to the output (copied across volumes), under its container's extension.
Task<std::expected<void, MediaError>> place(const ffmpeg::Input& track, const fs::path& output,
                                            const StreamJob& job, MediaObserver& observer, Outcome& outcome) {
    auto e = ext_of(output).value_or("");
    auto want = kept_extension(track.container, e, job.audio_only);
    auto final_path = want == e ? output : with_extension(job, output, want);
    if (final_path != output) {
        outcome.note = fmt::format("ffmpeg not found: saved as .{}", want);
        observer.log(*outcome.note);
    }
    std::error_code ec;
    fs::rename(track.path, final_path, ec);
    if (ec) {
        // Across volumes: copied, then the joined file goes.
        auto copy = [from = track.path, to = final_path]() -> std::error_code {
            std::error_code e;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, e);
            if (!e) fs::remove(from, e);
            return e;
        };
        auto copied = co_await on_pool(copy);
        if (!copied) co_return std::unexpected(copied.error());
        if (*copied) co_return std::unexpected(MediaError::io(*copied));
    }
    outcome.path = final_path;
    co_return std::expected<void, MediaError>{};
}

// The pieces, the plan file, the joined tracks and the folder go; with a player open the folder is left
// to the play handle.
void clean_up(const fs::path& work, const std::vector<ffmpeg::Input>& joined, core::PlayHandle& play) {
    std::error_code ec;
    if (play.player_open.load()) {
        for (const auto& j : joined) fs::remove(j.path, ec);
        play.left_behind(work);
        return;
    }
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        auto name = entry.path().filename().string();
        if (((name.starts_with("video_") || name.starts_with("audio_")) &&
             (name.ends_with(".seg") || name.ends_with(".part"))) ||
            name == "jorv-plan.txt") {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
    for (const auto& j : joined) fs::remove(j.path, ec);
    fs::remove(work, ec);
}

std::string ffmpeg_stage(std::size_t tracks, bool audio_only) {
    if (tracks > 1) return "Merging audio and video";
    return audio_only ? "Extracting audio" : "Converting";
}

}  // namespace

Task<std::expected<Outcome, MediaError>> finish(const resolve::StreamPlan& plan, const StreamJob& job,
                                                std::optional<fs::path> ffmpeg,
                                                std::vector<ffmpeg::Input> joined, MediaObserver& observer,
                                                CancelToken cancel, std::shared_ptr<core::PlayHandle> play,
                                                Progress& progress) {
    auto output = output_path(plan, job, ffmpeg.has_value());
    std::error_code ec;
    if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
    if (ec) co_return std::unexpected(MediaError::io(ec));

    auto can_place = co_await on_pool([&observer] { return observer.can_place(); });
    if (!can_place) co_return std::unexpected(can_place.error());
    if (!*can_place) co_return std::unexpected(MediaError::other(std::string(kKeptUntilSaved)));

    Outcome outcome;
    if (ffmpeg) {
        auto stage = ffmpeg_stage(joined.size(), job.audio_only);
        progress.set_stage(stage);
        observer.log(stage);
        auto converted = co_await convert(joined, output, *ffmpeg, job, observer, cancel);
        if (!converted) co_return std::unexpected(converted.error());
        outcome.path = *converted;
        outcome.by_ffmpeg = true;
    } else {
        auto placed = co_await place(joined[0], output, job, observer, outcome);
        if (!placed) co_return std::unexpected(placed.error());
    }

    clean_up(job.work, joined, *play);
    play->set_output(outcome.path);
    auto size = fs::file_size(outcome.path, ec);
    if (ec) co_return std::unexpected(MediaError::io(ec));
    outcome.size = size;
    // The stage stays until the run's end takes over: a report without one would read as downloading again.
    observer.log(fmt::format("Saved {} ({} bytes)", outcome.path.string(), size));
    co_return outcome;
}

Task<std::expected<void, MediaError>> run_ffmpeg(fs::path program, std::vector<std::string> args,
                                                 CancelToken cancel, std::optional<fs::path> work) {
    core::proc::Command command;
    command.program = program;
    command.args = std::move(args);
    command.out = core::proc::Output::Discard;
    command.err = core::proc::Output::Collect;
    command.collect_cap = 64 * 1024;
    command.work_folder = std::move(work);
    auto child = core::proc::Child::spawn(co_await asio::this_coro::executor, std::move(command));
    if (!child)
        co_return std::unexpected(
            MediaError::ffmpeg(fmt::format("could not start {}: {}", program.string(), child.error())));
    auto ended = co_await common::race(child->wait(), cancel.wait());
    if (ended.index() == 1) {
        // Reaped before the caller deletes the temporary output, which ffmpeg could otherwise still create.
        child->kill();
        co_await child->wait();
        co_return std::unexpected(MediaError::cancelled());
    }
    auto& exit = std::get<0>(ended);
    if (exit.success()) co_return std::expected<void, MediaError>{};
    std::vector<std::string> kept;
    for (auto& line : core::proc::lines_of(exit.err))
        if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) kept.push_back(line);
    if (kept.size() > 4) kept.erase(kept.begin(), kept.end() - 4);
    std::string text;
    for (const auto& l : kept) text += (text.empty() ? "" : " | ") + l;
    if (text.empty()) text = fmt::format("exit status {}", exit.code >= 0 ? exit.code : 128 + exit.signal);
    co_return std::unexpected(MediaError::ffmpeg(std::move(text)));
}

}  // namespace jorv::media::engine
