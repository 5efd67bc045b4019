// The plan run: the refusals, the work folder and its plan file, the pieces already on disk, and the
// piece fetches run in play order, at most the job's number at once; then the join and the output.
#include <algorithm>
#include <deque>
#include <fstream>

#include "common/fmt.hpp"
#include "core/adds/programs.hpp"
#include "media/engine/parts.hpp"
#include "media/util.hpp"

namespace jorv::media::engine {

namespace fs = std::filesystem;
using core::rt::CancelToken;

namespace {

bool is_piece_file(const std::string& name) {
    return name.size() >= 6 && (name.starts_with("video_") || name.starts_with("audio_")) &&
           (name.ends_with(".seg") || name.ends_with(".part"));
}

// Keeps the pieces on disk when the plan file holds this plan's fingerprint; otherwise they go and the
// file takes the fingerprint. Blocking.
std::error_code settle_plan_file(const fs::path& work, const std::string& print) {
    auto plan_file = work / "jorv-plan.txt";
    std::string stored;
    {
        std::ifstream in(plan_file, std::ios::binary);
        stored.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto trimmed = stored;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    if (trimmed == print) return {};
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(work, e)) {
        if (!is_piece_file(entry.path().filename().string())) continue;
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
    auto tmp = plan_file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << print;
        if (!out.flush()) return std::make_error_code(std::errc::io_error);
    }
    fs::rename(tmp, plan_file, e);
    return e;
}

std::uint64_t piece_count(const resolve::StreamPlan& plan) {
    std::uint64_t total = 0;
    for (const auto& t : plan.tracks) total += t.pieces.size();
    return total;
}

// The account of the whole plan, its size guessed from the duration and the tracks' bandwidths.
std::shared_ptr<Progress> progress_for(const resolve::StreamPlan& plan,
                                       std::shared_ptr<MediaObserver> observer) {
    std::uint64_t bandwidth = 0;
    for (const auto& t : plan.tracks) bandwidth += t.bandwidth.value_or(0);
    std::optional<std::uint64_t> known;
    if (plan.duration && bandwidth > 0)
        known = static_cast<std::uint64_t>(*plan.duration * static_cast<double>(bandwidth) / 8);
    return std::make_shared<Progress>(std::move(observer), known, piece_count(plan));
}

// The pieces not yet on disk, in play order; those on disk are counted as done.
// Each piece's time is where it starts in the play description (play_tracks), an initialisation piece first.
std::deque<Item> pieces_to_fetch(const resolve::StreamPlan& plan, const fs::path& work, Progress& progress,
                                 std::uint64_t& resumed) {
    std::deque<Item> items;
    std::uint32_t number = 0;
    for (const auto& track : plan.tracks) {
        double even = even_duration(track, plan.duration);
        double start = 0;
        for (std::uint32_t i = 0; i < track.pieces.size(); ++i) {
            ++number;
            const auto& piece = track.pieces[i];
            double time = piece.init ? -1 : start;
            if (!piece.init) start += piece.duration.value_or(even);
            auto seg = piece_file(work, track.name, i);
            std::error_code e;
            if (!fs::is_regular_file(seg, e)) {
                items.push_back({&piece, &track, time, i, number});
                continue;
            }
            ++resumed;
            ++progress.done;
            auto size = fs::file_size(seg, e);
            if (e) continue;
            progress.bytes += size;
            progress.done_bytes += size;
        }
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.time < b.time; });
    return items;
}

// The running piece fetches: their ends and the player's wake-ups ring one bell.
struct Running {
    explicit Running(asio::any_io_executor e) : bell(e) {}
    core::rt::Signal bell;
    std::mutex mutex;
    std::vector<std::expected<void, MediaError>> ended;
    std::atomic<bool> wanted{false};
};

// The next item: the first at or after the player's wanted position, else the first.
Item take_next(std::deque<Item>& items, core::PlayHandle& play) {
    auto at = items.begin();
    if (auto t = play.wanted()) {
        at = std::find_if(items.begin(), items.end(), [t](const Item& i) { return i.time >= *t; });
        if (at == items.end()) at = items.begin();
    }
    Item item = std::move(*at);
    items.erase(at);
    return item;
}

void start_fetch(Item item, const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<Running>& running,
                 const asio::any_io_executor& ex) {
    asio::co_spawn(ex, fetch_with_retry(std::move(item), ctx),
                   [running](std::exception_ptr e, std::expected<void, MediaError> r) {
                       if (e) r = std::unexpected(MediaError::other(core::rt::describe(e)));
                       {
                           std::lock_guard lock(running->mutex);
                           running->ended.push_back(std::move(r));
                       }
                       running->bell.notify();
                   });
}

// The items fetched, at most `limit` at once (one more right after the player asks for a position). The
// first failure abandons the others; they end before this returns, so nothing writes afterwards.
Task<std::optional<MediaError>> run_fetches(std::deque<Item> items, std::uint32_t limit,
                                            std::shared_ptr<Ctx> ctx,
                                            std::shared_ptr<core::PlayHandle> play) {
    auto ex = co_await asio::this_coro::executor;
    auto running = std::make_shared<Running>(ex);
    play->set_waker([running] {
        running->wanted = true;
        running->bell.notify();
    });
    struct Unhook {
        std::shared_ptr<core::PlayHandle> play;
        ~Unhook() { play->set_waker({}); }
    } unhook{play};

    std::uint32_t count = 0, extra = 0;
    std::optional<MediaError> failure;
    for (;;) {
        for (; !failure && count < limit + extra && !items.empty(); ++count) {
            start_fetch(take_next(items, *play), ctx, running, ex);
            extra = 0;
        }
        if (count == 0) break;
        co_await running->bell.wait();
        if (running->wanted.exchange(false)) extra = 1;
        std::vector<std::expected<void, MediaError>> ended;
        {
            std::lock_guard lock(running->mutex);
            ended.swap(running->ended);
        }
        count -= static_cast<std::uint32_t>(ended.size());
        auto failed = std::find_if(ended.begin(), ended.end(), [](const auto& r) { return !r; });
        if (failed == ended.end() || failure) continue;
        failure = failed->error();
        ctx->progress->emit(true);
        ctx->cancel.cancel();
    }
    co_return failure;
}

// The first piece at an address the client would refuse, numbered as the fetches number it: waiting on
// the others would leave the download at a count it can never finish.
std::optional<MediaError> unfetchable_piece(const resolve::StreamPlan& plan) {
    std::uint64_t number = 0;
    for (const auto& track : plan.tracks) {
        for (const auto& piece : track.pieces) {
            ++number;
            auto href = piece.url.href();
            if (auto refused = core::http::scheme_refusal(std::string_view(href).substr(0, href.find(':'))))
                return MediaError::http(fmt::format("segment {} ({}): {}", number, href, refused->text()));
        }
    }
    return std::nullopt;
}

// Refusals before anything is fetched: a stream the engine does not take, or one that needs the
// missing ffmpeg.
std::optional<MediaError> refusal(const resolve::StreamPlan& plan, const StreamJob& job, bool with_ffmpeg,
                                  MediaObserver& observer) {
    if (plan.encrypted) {
        observer.log("The stream is encrypted (EXT-X-KEY / ContentProtection)");
        return MediaError::encrypted();
    }
    if (plan.live) {
        observer.log("The stream is live (no end of playlist)");
        return MediaError::live();
    }
    if (plan.tracks.empty()) return MediaError::no_variant();
    for (const auto& t : plan.tracks) {
        if (std::all_of(t.pieces.begin(), t.pieces.end(), [](const Piece& p) { return p.init; }))
            return MediaError::no_variant();
    }
    if (auto unfetchable = unfetchable_piece(plan)) return unfetchable;
    observer.log(fmt::format("Selected {}", plan.label));
    if (plan.tracks.size() > 1 && !with_ffmpeg) {
        observer.log("Audio and video are separate and ffmpeg was not found");
        return MediaError::no_ffmpeg();
    }
    if (job.audio_only && !with_ffmpeg && plan.tracks[0].container == Container::Ts) {
        observer.log("The audio track is MPEG-TS and ffmpeg was not found to extract it");
        return MediaError::no_ffmpeg();
    }
    return std::nullopt;
}

// The plan's pieces fetched into the work folder: the first half of download_plan. The progress account
// that the rest of the run goes on reporting through.
Task<std::expected<std::shared_ptr<Progress>, MediaError>> fetch_pieces(
    std::shared_ptr<const resolve::StreamPlan> held, const StreamJob& job,
    std::shared_ptr<MediaObserver> observer, CancelToken cancel, std::shared_ptr<core::PlayHandle> play) {
    const auto& plan = *held;
    const auto& work = job.work;
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) co_return std::unexpected(MediaError::io(ec));
    auto settle = [work, print = fingerprint(plan.tracks)] { return settle_plan_file(work, print); };
    auto settled = co_await on_pool(settle);
    if (!settled) co_return std::unexpected(settled.error());
    if (*settled) co_return std::unexpected(MediaError::io(*settled));

    bool webm = std::any_of(plan.tracks.begin(), plan.tracks.end(),
                            [](const Track& t) { return t.container == Container::WebM; });
    if (webm)
        play->by_tool = true;
    else
        play->describe_stream([held, work] { return play_tracks(held->tracks, held->duration, work); },
                              plan.duration);

    auto progress = progress_for(plan, observer);
    std::uint64_t resumed = 0;
    auto items = pieces_to_fetch(plan, work, *progress, resumed);
    auto total = piece_count(plan);
    observer->log(fmt::format("Downloading {} segments", total));
    if (resumed > 0)
        observer->log(fmt::format("Resuming: {} of {} segments are already on disk", resumed, total));
    progress->emit(true);

    std::uint32_t limit = job.pieces_at_once == 0 ? 6 : std::min<std::uint32_t>(job.pieces_at_once, 32);
    auto stream_url = util::parse_url(job.address);
    if (!stream_url) co_return std::unexpected(stream_url.error());
    auto ctx = std::make_shared<Ctx>(*stream_url, work);
    ctx->client = job.client;
    ctx->headers = job.headers;
    ctx->observer = observer;
    ctx->progress = progress;
    ctx->cancel = cancel.child();
    ctx->attempts = std::max<std::uint32_t>(job.attempts, 1);
    if (auto failure = co_await run_fetches(std::move(items), limit, ctx, play))
        co_return std::unexpected(*failure);
    if (cancel.cancelled()) co_return std::unexpected(MediaError::cancelled());
    co_return progress;
}

}  // namespace

Task<std::expected<Outcome, MediaError>> download_plan(resolve::StreamPlan plan, StreamJob job,
                                                       std::optional<fs::path> ffmpeg,
                                                       std::shared_ptr<MediaObserver> observer,
                                                       CancelToken cancel,
                                                       std::shared_ptr<core::PlayHandle> play) {
    if (auto refused = refusal(plan, job, ffmpeg.has_value(), *observer)) co_return std::unexpected(*refused);
    // ffmpeg gets these paths as arguments, where a relative one such as "-x.mp4" would be an option.
    for (auto* path : {&job.output, &job.work}) {
        std::error_code ec;
        *path = fs::absolute(*path, ec);
        if (ec) co_return std::unexpected(MediaError::io(ec));
    }
    // The player's description of the pieces is made from the plan when it is read, so it shares the plan.
    auto held = std::make_shared<const resolve::StreamPlan>(std::move(plan));
    const auto& planned = *held;
    auto fetched = co_await fetch_pieces(held, job, observer, cancel, play);
    if (!fetched) co_return std::unexpected(fetched.error());
    auto progress = *fetched;

    progress->emit(true);
    progress->set_stage("Joining segments");
    observer->log("Joining segments");
    auto joined = co_await join_tracks(planned, job.work);
    if (!joined) co_return std::unexpected(joined.error());
    if (cancel.cancelled()) co_return std::unexpected(MediaError::cancelled());
    co_return co_await finish(planned, job, ffmpeg, std::move(*joined), *observer, cancel, play, *progress);
}

}  // namespace jorv::media::engine

namespace jorv::media {

Task<std::expected<engine::Outcome, MediaError>> download_stream(StreamJob job,
                                                                 std::shared_ptr<MediaObserver> observer,
                                                                 core::rt::CancelToken cancel,
                                                                 std::shared_ptr<core::PlayHandle> play) {
    auto ffmpeg = core::adds::find_ffmpeg(job.ffmpeg_hint);
    if (cancel.cancelled()) co_return std::unexpected(MediaError::cancelled());
    observer->log("Fetching playlist " + job.address);
    auto planned = co_await common::race(
        resolve::plan_streams(job.client, job.address, job.headers, job.variant, job.audio, job.audio_only),
        cancel.wait());
    if (planned.index() == 1) co_return std::unexpected(MediaError::cancelled());
    auto& plan = std::get<0>(planned);
    if (!plan) co_return std::unexpected(plan.error());
    co_return co_await engine::download_plan(std::move(*plan), std::move(job), ffmpeg, std::move(observer),
                                             std::move(cancel), std::move(play));
}

}  // namespace jorv::media
