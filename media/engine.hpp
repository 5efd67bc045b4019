#pragma once
// The stream download engine: a resolved plan's pieces fetched in parallel into the download's work
// folder (resumable: finished pieces are ".seg" files kept while the plan's fingerprint matches), then
// each track joined and handed to ffmpeg to merge, convert or extract the audio. It knows no download
// manager: it reports through a MediaObserver and is cancelled through the download's token.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/async.hpp"
#include "core/engine/play.hpp"
#include "core/net/http.hpp"
#include "core/rt.hpp"
#include "core/texts.hpp"
#include "media/error.hpp"
#include "media/model.hpp"
#include "media/resolve.hpp"

namespace jorv::media {

using common::Task;

// One progress report of a stream download.
struct MediaProgress {
    std::optional<std::uint64_t> size;  // estimated total bytes
    std::optional<std::string> stage;   // a processing step; none while pieces download
    std::uint64_t done = 0;             // pieces finished, those found on disk included
    std::uint64_t total = 0;            // pieces of the plan
    std::uint64_t bytes = 0;            // received so far, running attempts included
    std::uint32_t in_flight = 0;
    // While no attempt runs and a piece waits to retry: its attempt, the wait and the reason.
    std::optional<core::Text> retrying;
};

// What the engine reports to the download it works for. Called from every running piece download.
class MediaObserver {
  public:
    virtual ~MediaObserver() = default;
    // Completes when n more bytes may be taken under the download's speed limits (and counts them in
    // the data quota). Never fails.
    virtual Task<void> throttle(std::uint64_t n) = 0;
    virtual void progress(const MediaProgress& report) = 0;
    virtual void log(std::string_view line) = 0;
    // A line the Log tab words by its key, the English `line` kept as it was.
    virtual void log(std::string_view line, core::Text said) {
        (void)said;
        log(line);
    }
    // Whether the download list can be saved now. Blocking. The output is put in place only then: a
    // kill after it finds the finished record, one before it the pieces to join again.
    virtual bool can_place() { return true; }
};

// Why a finished stream or site video stays in its work folder: the list cannot be saved to say so.
inline constexpr std::string_view kKeptUntilSaved =
    "the finished download is kept in its work folder until the download list can be saved again";

struct StreamJob {
    std::string address;
    core::http::HeaderMap headers;
    core::http::Client client;
    std::optional<std::string> variant;
    std::optional<std::string> audio;
    bool audio_only = false;
    std::filesystem::path output;
    std::filesystem::path work;
    std::optional<std::filesystem::path> ffmpeg_hint;
    std::uint32_t pieces_at_once = 0;  // 0 reads as 6; at most 32
    std::uint32_t attempts = 3;
    // A free path for the output when the engine gives it another extension; the path itself when it
    // is free. None: a numbered name beside any existing file.
    std::function<std::filesystem::path(const std::filesystem::path&)> free_path;
};

namespace engine {

struct Outcome {
    std::filesystem::path path;
    std::optional<std::string> note;
    std::uint64_t size = 0;
    bool by_ffmpeg = false;
};

// Every time limit of the engine (request and chunk limits, the Retry-After cap, the backoff) is
// multiplied by this; only tests change it.
void set_time_scale(double factor);
std::chrono::nanoseconds scaled(std::chrono::nanoseconds limit);

// The progress account all piece downloads of one plan share.
class Progress {
  public:
    Progress(std::shared_ptr<MediaObserver> observer, std::optional<std::uint64_t> known, std::uint64_t total)
        : observer_(std::move(observer)), known_(known), total_(total) {}

    // At most one report every 250 ms unless forced.
    void emit(bool force);
    // Replaces the stage and reports at once.
    void set_stage(std::optional<std::string> stage);
    // Notes (or, with none, ends) the wait of a piece before its next attempt, and reports at once.
    void set_waiting(std::uint64_t piece, std::optional<core::Text> text);

    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> done_bytes{0};
    std::atomic<std::uint32_t> in_flight{0};

  private:
    std::shared_ptr<MediaObserver> observer_;
    std::optional<std::uint64_t> known_;
    std::uint64_t total_;
    std::mutex stage_mutex_;
    std::optional<std::string> stage_;
    std::map<std::uint64_t, core::Text> waiting_;  // behind stage_mutex_
    std::mutex last_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The pause a server's Retry-After puts on every piece download of a plan.
class Pause {
  public:
    // Capped at 120 s (scaled); a shorter request never shortens a longer pause.
    void pause_for(std::chrono::nanoseconds wait);
    std::optional<std::chrono::nanoseconds> paused() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> until_;
};

// "{:016x}" of FNV-1a 64 over the tracks' names and each piece's host, path, byte range and flag.
std::string fingerprint(const std::vector<Track>& tracks);
// The lower-case extension of the last component; none without one.
std::optional<std::string> ext_of(const std::filesystem::path& path);
// "{name}_{i}.seg" of the work folder.
std::filesystem::path piece_file(const std::filesystem::path& work, std::string_view track, std::size_t i,
                                 std::string_view ext = "seg");
// Appends the track's piece files in order to `out` (created or truncated); the bytes written.
std::expected<std::uint64_t, std::error_code> join_track(const std::filesystem::path& work,
                                                         const Track& track,
                                                         const std::filesystem::path& out);
// The seconds each media piece of `track` lasts when its playlist does not say: the duration shared evenly.
double even_duration(const Track& track, std::optional<double> duration);
// One playable track per plan track, each piece naming its file in the work folder.
std::vector<core::PlayTrack> play_tracks(const std::vector<Track>& tracks, std::optional<double> duration,
                                         const std::filesystem::path& work);

// The plan fetched, joined and converted into the job's output (its extension may change).
Task<std::expected<Outcome, MediaError>> download_plan(resolve::StreamPlan plan, StreamJob job,
                                                       std::optional<std::filesystem::path> ffmpeg,
                                                       std::shared_ptr<MediaObserver> observer,
                                                       core::rt::CancelToken cancel,
                                                       std::shared_ptr<core::PlayHandle> play);

// ffmpeg with the arguments; its error is the last lines of its error output. With a work folder, an
// ffmpeg that an earlier run left working there is ended first.
Task<std::expected<void, MediaError>> run_ffmpeg(std::filesystem::path program, std::vector<std::string> args,
                                                 core::rt::CancelToken cancel,
                                                 std::optional<std::filesystem::path> work = std::nullopt);

}  // namespace engine

// Resolves the job's address, then downloads its plan.
Task<std::expected<engine::Outcome, MediaError>> download_stream(StreamJob job,
                                                                 std::shared_ptr<MediaObserver> observer,
                                                                 core::rt::CancelToken cancel,
                                                                 std::shared_ptr<core::PlayHandle> play);

}  // namespace jorv::media
