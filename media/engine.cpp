#include "media/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <fstream>

#include "common/fmt.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/adds/programs.hpp"
#include "core/filename.hpp"
#include "core/proc/proc.hpp"
#include "media/ffmpeg.hpp"
#include "media/util.hpp"

namespace jorv::media::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::rt::CancelToken;

namespace {

std::atomic<double> time_scale{1.0};

constexpr auto kRequestLimit = 30s;
constexpr auto kChunkLimit = 30s;
constexpr auto kPauseCap = 120s;
constexpr std::size_t kWriteBuffer = 256 * 1024;
constexpr std::size_t kJoinBuffer = 1024 * 1024;

std::string_view container_ext(Container c) {
    return container_name(c);
}

}  // namespace

void set_time_scale(double factor) {
    time_scale.store(factor > 0 ? factor : 1.0);
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds limit) {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(limit.count()) * time_scale.load()));
}

// ---- progress and pause --------------------------------------------------------------------------------

void Progress::emit(bool force) {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(last_mutex_);
        if (!force && last_ && (now < *last_ || now - *last_ < 250ms)) return;
        last_ = now;
    }
    MediaProgress p;
    p.done = done.load();
    p.total = total_;
    p.bytes = bytes.load();
    p.in_flight = in_flight.load();
    if (p.done > 1 && total_ > 0) {
        p.size = static_cast<std::uint64_t>(static_cast<double>(done_bytes.load()) /
                                            static_cast<double>(p.done) * static_cast<double>(total_));
    } else {
        p.size = known_;
    }
    if (p.size) p.size = std::max(*p.size, p.bytes);
    {
        std::lock_guard lock(stage_mutex_);
        p.stage = stage_;
    }
    observer_->progress(p);
}

void Progress::set_stage(std::optional<std::string> stage) {
    {
        std::lock_guard lock(stage_mutex_);
        stage_ = std::move(stage);
    }
    emit(true);
}

void Pause::pause_for(std::chrono::nanoseconds wait) {
    auto until = std::chrono::steady_clock::now() + std::min(wait, scaled(kPauseCap));
    std::lock_guard lock(mutex_);
    if (!until_ || until > *until_) until_ = until;
}

std::optional<std::chrono::nanoseconds> Pause::paused() const {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (!until_ || *until_ <= now) return std::nullopt;
    return *until_ - now;
}

// ---- small helpers ----------------------------------------------------------------------------------

std::string fingerprint(const std::vector<Track>& tracks) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto add = [&h](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
        h ^= 0xff;  // a separator, so that "ab","c" and "a","bc" differ
        h *= 0x100000001b3ull;
    };
    for (const auto& t : tracks) {
        add(t.name);
        for (const auto& p : t.pieces) {
            add(p.url.hostname());
            add(p.url.pathname());
            add(p.range
                    ? fmt::format("{}-{}", p.range->start, p.range->end ? std::to_string(*p.range->end) : "")
                    : "");
            add(p.init ? "i" : "");
        }
    }
    return fmt::format("{:016x}", h);
}

std::optional<std::string> ext_of(const fs::path& path) {
    auto e = core::util::ext_of(path.filename().string());
    if (e.empty()) return std::nullopt;
    return e;
}

fs::path piece_file(const fs::path& work, std::string_view track, std::size_t i, std::string_view ext) {
    return work / fmt::format("{}_{}.{}", track, i, ext);
}

namespace {

struct JoinFailure {
    std::error_code error;
    bool writing = false;  // the joined file, not a piece, failed
};

std::expected<std::uint64_t, JoinFailure> join_into(const fs::path& work, const Track& track,
                                                    const fs::path& out) {
    auto failed = [](bool writing) {
        return std::unexpected(JoinFailure{std::error_code(errno, std::system_category()), writing});
    };
    common::fs::Fd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!dst) return failed(true);
    std::vector<char> buffer(kJoinBuffer);
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < track.pieces.size(); ++i) {
        common::fs::Fd src(::open(piece_file(work, track.name, i).c_str(), O_RDONLY | O_CLOEXEC));
        if (!src) return failed(false);
        for (;;) {
            auto n = ::read(src.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(false);
            if (n == 0) break;
            for (ssize_t off = 0; off < n;) {
                auto w = ::write(dst.get(), buffer.data() + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return failed(true);
                off += w;
            }
            written += static_cast<std::uint64_t>(n);
        }
    }
    if (::close(dst.release()) != 0) return failed(true);
    return written;
}

}  // namespace

std::expected<std::uint64_t, std::error_code> join_track(const fs::path& work, const Track& track,
                                                         const fs::path& out) {
    auto joined = join_into(work, track, out);
    if (!joined) return std::unexpected(joined.error().error);
    return *joined;
}

std::vector<core::PlayTrack> play_tracks(const std::vector<Track>& tracks, std::optional<double> duration,
                                         const fs::path& work) {
    std::vector<core::PlayTrack> out;
    for (const auto& t : tracks) {
        core::PlayTrack pt{
            std::string(t.name), t.bandwidth, t.codecs, {}, std::string(container_name(t.container))};
        auto media = std::count_if(t.pieces.begin(), t.pieces.end(), [](const Piece& p) { return !p.init; });
        double even = duration ? *duration / static_cast<double>(std::max<std::ptrdiff_t>(media, 1)) : 0.0;
        double start = 0;
        for (std::size_t i = 0; i < t.pieces.size(); ++i) {
            const auto& p = t.pieces[i];
            core::PlayPiece pp;
            pp.path = piece_file(work, t.name, i).string();
            pp.map = p.init;
            if (p.init) {
                pp.start = -1;
                pp.duration = 0;
            } else {
                pp.start = start;
                pp.duration = p.duration.value_or(even);
                start += pp.duration;
            }
            pt.pieces.push_back(std::move(pp));
        }
        out.push_back(std::move(pt));
    }
    return out;
}

namespace {

// ---- one piece ----------------------------------------------------------------------------------------

// One piece still to fetch. A plan may hold half a million: each points into the plan, which outlives
// the fetch, and makes its file names only when it is fetched.
struct Item {
    const Piece* piece = nullptr;
    std::string_view track;
    std::size_t index = 0;
    std::uint64_t number = 0;
    double time = 0;

    fs::path file(const fs::path& work, std::string_view ext) const {
        return piece_file(work, track, index, ext);
    }
};

struct Ctx {
    Ctx(common::url::Url address, fs::path folder)
        : stream_url(std::move(address)), work(std::move(folder)) {}
    core::http::Client client;
    core::http::HeaderMap headers;
    common::url::Url stream_url;
    fs::path work;
    std::shared_ptr<MediaObserver> observer;
    std::shared_ptr<Progress> progress;
    CancelToken cancel;
    Pause pause;
    std::uint32_t attempts = 1;
};

// Ends with 1 when the limit passed, 2 when the token fired.
Task<int> deadline(std::chrono::nanoseconds limit, const CancelToken& cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto which = co_await common::race(timer.async_wait(common::use_tuple), cancel.wait());
    co_return which.index() == 0 ? 1 : 2;
}

Task<bool> sleep_or_cancel(std::chrono::nanoseconds d, const CancelToken& cancel) {
    co_return co_await deadline(d, cancel) == 1;
}

struct AttemptError {
    std::string text;
    bool cancelled = false;
};

std::optional<std::uint64_t> content_length(const core::http::Response& r) {
    auto* v = r.header("Content-Length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return n;
}

Task<std::expected<void, AttemptError>> attempt(const Item& item, Ctx& ctx, std::uint64_t& got) {
    const auto& piece = *item.piece;
    core::http::Request request;
    request.url = piece.url.href();
    request.headers = util::headers_for(ctx.headers, ctx.stream_url, piece.url);
    if (piece.range) {
        request.headers.set("Range", piece.range->end
                                         ? fmt::format("bytes={}-{}", piece.range->start, *piece.range->end)
                                         : fmt::format("bytes={}-", piece.range->start));
    }
    auto answered = co_await common::race(ctx.client.execute(std::move(request)),
                                          deadline(scaled(kRequestLimit), ctx.cancel));
    if (answered.index() == 1) {
        if (std::get<1>(answered) == 2) co_return std::unexpected(AttemptError{"cancelled", true});
        co_return std::unexpected(AttemptError{"request timed out"});
    }
    auto& result = std::get<0>(answered);
    if (!result) co_return std::unexpected(AttemptError{result.error().text()});
    auto& response = *result;
    auto status = response.status();
    if (status < 200 || status > 299) {
        if (status == 429 || status == 503) {
            if (auto* value = response.header("Retry-After"); value && core::http::visible_ascii(*value)) {
                if (auto secs = util::retry_after(*value, std::chrono::system_clock::now()))
                    ctx.pause.pause_for(scaled(std::chrono::seconds(*secs)));
            }
        }
        co_return std::unexpected(AttemptError{fmt::format("HTTP {}", status)});
    }
    // A server that ignored the range sends the whole resource: the piece is cut out of it.
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> cap;
    if (piece.range && status != 206) {
        skip = piece.range->start;
        if (piece.range->end) cap = *piece.range->end - piece.range->start + 1;
    }
    std::optional<std::uint64_t> expected;
    if (piece.range) {
        if (piece.range->end) expected = *piece.range->end - piece.range->start + 1;
    } else {
        expected = content_length(response);
    }
    const auto part = item.file(ctx.work, "part");
    common::fs::Fd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file)
        co_return std::unexpected(
            AttemptError{"write: " + std::error_code(errno, std::system_category()).message()});
    std::string buffer;
    buffer.reserve(kWriteBuffer);
    auto flush = [&]() -> std::optional<std::string> {
        for (std::size_t off = 0; off < buffer.size();) {
            auto w = ::write(file.get(), buffer.data() + off, buffer.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return "write: " + std::error_code(errno, std::system_category()).message();
            off += static_cast<std::size_t>(w);
        }
        buffer.clear();
        return std::nullopt;
    };
    std::uint64_t written = 0;
    for (;;) {
        auto next = co_await common::race(response.next(), deadline(scaled(kChunkLimit), ctx.cancel));
        if (next.index() == 1) {
            if (std::get<1>(next) == 2) co_return std::unexpected(AttemptError{"cancelled", true});
            co_return std::unexpected(AttemptError{"no data for 30 s"});
        }
        auto& chunk = std::get<0>(next);
        if (!chunk) co_return std::unexpected(AttemptError{chunk.error().text()});
        if (!*chunk) break;
        const char* data = reinterpret_cast<const char*>((*chunk)->data());
        std::uint64_t n = (*chunk)->size();
        if (skip > 0) {
            auto s = std::min(skip, n);
            skip -= s;
            data += s;
            n -= s;
        }
        if (cap) n = std::min(n, *cap - written);
        if (n == 0) {
            if (cap && written == *cap) break;
            continue;
        }
        auto waited = co_await common::race(ctx.observer->throttle(n), ctx.cancel.wait());
        if (waited.index() == 1) co_return std::unexpected(AttemptError{"cancelled", true});
        buffer.append(data, n);
        if (buffer.size() >= kWriteBuffer)
            if (auto e = flush()) co_return std::unexpected(AttemptError{*e});
        written += n;
        got += n;
        ctx.progress->bytes += n;
        ctx.progress->emit(false);
    }
    if (auto e = flush()) co_return std::unexpected(AttemptError{*e});
    if (::close(file.release()) != 0)
        co_return std::unexpected(
            AttemptError{"write: " + std::error_code(errno, std::system_category()).message()});
    if (expected && written != *expected)
        co_return std::unexpected(
            AttemptError{fmt::format("incomplete: got {} of {} bytes", written, *expected)});
    std::error_code ec;
    fs::rename(part, item.file(ctx.work, "seg"), ec);
    if (ec) co_return std::unexpected(AttemptError{"rename: " + ec.message()});
    co_return std::expected<void, AttemptError>{};
}

Task<std::expected<void, MediaError>> fetch_with_retry(Item item, std::shared_ptr<Ctx> ctx) {
    for (std::uint32_t tries = 1;; ++tries) {
        if (auto left = ctx->pause.paused())
            if (!co_await sleep_or_cancel(*left, ctx->cancel))
                co_return std::unexpected(MediaError::cancelled());
        ++ctx->progress->in_flight;
        std::uint64_t got = 0;
        auto result = co_await attempt(item, *ctx, got);
        --ctx->progress->in_flight;
        if (result) {
            ++ctx->progress->done;
            ctx->progress->done_bytes += got;
            ctx->progress->emit(false);
            co_return std::expected<void, MediaError>{};
        }
        ctx->progress->bytes -= got;
        std::error_code ec;
        fs::remove(item.file(ctx->work, "part"), ec);
        if (result.error().cancelled) co_return std::unexpected(MediaError::cancelled());
        const auto& text = result.error().text;
        if (tries >= ctx->attempts) {
            ctx->observer->log(
                fmt::format("Segment {} failed: {} (giving up after {} attempts)", item.number, text, tries));
            co_return std::unexpected(MediaError::http(
                fmt::format("segment {} ({}): {}", item.number, item.piece->url.href(), text)));
        }
        auto backoff =
            std::min<std::chrono::nanoseconds>(500ms * (1u << std::min<std::uint32_t>(tries - 1, 5)), 10s);
        auto delay = std::max(scaled(backoff), ctx->pause.paused().value_or(0ns));
        ctx->observer->log(fmt::format(
            "Segment {} failed: {} \u2014 retrying in {:.1f} s ({}/{})", item.number, text,
            std::chrono::duration<double>(delay).count() / time_scale.load(), tries, ctx->attempts));
        if (!co_await sleep_or_cancel(delay, ctx->cancel)) co_return std::unexpected(MediaError::cancelled());
    }
}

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

template <class F>
Task<std::expected<std::invoke_result_t<F>, MediaError>> on_pool(F f) {
    try {
        co_return co_await core::rt::blocking(std::move(f));
    } catch (const std::exception& e) {
        co_return std::unexpected(MediaError::io(std::make_error_code(std::errc::io_error)));
    }
}

}  // namespace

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

namespace {

// Pieces of the plan fetched into the work folder: the first half of download_plan.
Task<std::expected<void, MediaError>> fetch_pieces(const resolve::StreamPlan& plan, const StreamJob& job,
                                                   std::shared_ptr<MediaObserver> observer,
                                                   CancelToken cancel, std::shared_ptr<core::PlayHandle> play,
                                                   std::shared_ptr<Progress>& progress_out) {
    const auto& work = job.work;
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) co_return std::unexpected(MediaError::io(ec));
    auto print = fingerprint(plan.tracks);
    auto plan_file = work / "jorv-plan.txt";
    auto settle = [work, plan_file, print]() -> std::error_code {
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
            auto name = entry.path().filename().string();
            if (name.size() >= 6 && (name.starts_with("video_") || name.starts_with("audio_")) &&
                (name.ends_with(".seg") || name.ends_with(".part"))) {
                std::error_code ignored;
                fs::remove(entry.path(), ignored);
            }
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
    };
    auto settled = co_await on_pool(settle);
    if (!settled) co_return std::unexpected(settled.error());
    if (*settled) co_return std::unexpected(MediaError::io(*settled));

    auto described = play_tracks(plan.tracks, plan.duration, work);
    bool webm = std::any_of(plan.tracks.begin(), plan.tracks.end(),
                            [](const Track& t) { return t.container == Container::WebM; });
    if (webm)
        play->by_tool = true;
    else
        play->set_stream(described, plan.duration);

    std::uint64_t total = 0, bandwidth = 0;
    for (const auto& t : plan.tracks) {
        total += t.pieces.size();
        bandwidth += t.bandwidth.value_or(0);
    }
    std::optional<std::uint64_t> known;
    if (plan.duration && bandwidth > 0)
        known = static_cast<std::uint64_t>(*plan.duration * static_cast<double>(bandwidth) / 8);
    auto progress = std::make_shared<Progress>(observer, known, total);
    progress_out = progress;

    std::deque<Item> items;
    std::uint64_t resumed = 0, number = 0;
    for (std::size_t t = 0; t < plan.tracks.size(); ++t) {
        const auto& track = plan.tracks[t];
        for (std::size_t i = 0; i < track.pieces.size(); ++i) {
            ++number;
            auto seg = piece_file(work, track.name, i);
            std::error_code e;
            if (fs::is_regular_file(seg, e)) {
                ++resumed;
                ++progress->done;
                auto size = fs::file_size(seg, e);
                if (!e) {
                    progress->bytes += size;
                    progress->done_bytes += size;
                }
                continue;
            }
            items.push_back({&track.pieces[i], track.name, i, number, described[t].pieces[i].start});
        }
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.time < b.time; });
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

    auto ex = co_await asio::this_coro::executor;
    struct Shared {
        explicit Shared(asio::any_io_executor e) : bell(e) {}
        core::rt::Signal bell;
        std::mutex mutex;
        std::vector<std::expected<void, MediaError>> ended;
        std::atomic<bool> wanted{false};
    };
    auto shared = std::make_shared<Shared>(ex);
    play->set_waker([shared] {
        shared->wanted = true;
        shared->bell.notify();
    });
    struct Unhook {
        std::shared_ptr<core::PlayHandle> play;
        ~Unhook() { play->set_waker({}); }
    } unhook{play};

    std::uint32_t running = 0, extra = 0;
    std::optional<MediaError> failure;
    for (;;) {
        while (!failure && running < limit + extra && !items.empty()) {
            auto at = items.begin();
            if (auto t = play->wanted()) {
                at = std::find_if(items.begin(), items.end(), [t](const Item& i) { return i.time >= *t; });
                if (at == items.end()) at = items.begin();
            }
            Item item = std::move(*at);
            items.erase(at);
            extra = 0;
            ++running;
            asio::co_spawn(ex, fetch_with_retry(std::move(item), ctx),
                           [shared](std::exception_ptr e, std::expected<void, MediaError> r) {
                               if (e) r = std::unexpected(MediaError::other(core::rt::describe(e)));
                               {
                                   std::lock_guard lock(shared->mutex);
                                   shared->ended.push_back(std::move(r));
                               }
                               shared->bell.notify();
                           });
        }
        if (running == 0) break;
        co_await shared->bell.wait();
        if (shared->wanted.exchange(false)) extra = 1;
        std::vector<std::expected<void, MediaError>> ended;
        {
            std::lock_guard lock(shared->mutex);
            ended.swap(shared->ended);
        }
        for (auto& r : ended) {
            --running;
            if (!r && !failure) {
                failure = r.error();
                progress->emit(true);
                // The others are abandoned; they end before this returns, so nothing writes afterwards.
                ctx->cancel.cancel();
            }
        }
    }
    if (failure) co_return std::unexpected(*failure);
    if (cancel.cancelled()) co_return std::unexpected(MediaError::cancelled());
    co_return std::expected<void, MediaError>{};
}

}  // namespace

Task<std::expected<Outcome, MediaError>> download_plan(resolve::StreamPlan plan, StreamJob job,
                                                       std::optional<fs::path> ffmpeg,
                                                       std::shared_ptr<MediaObserver> observer,
                                                       CancelToken cancel,
                                                       std::shared_ptr<core::PlayHandle> play) {
    if (plan.encrypted) {
        observer->log("The stream is encrypted (EXT-X-KEY / ContentProtection)");
        co_return std::unexpected(MediaError::encrypted());
    }
    if (plan.live) {
        observer->log("The stream is live (no end of playlist)");
        co_return std::unexpected(MediaError::live());
    }
    if (plan.tracks.empty()) co_return std::unexpected(MediaError::no_variant());
    for (const auto& t : plan.tracks) {
        if (std::all_of(t.pieces.begin(), t.pieces.end(), [](const Piece& p) { return p.init; }))
            co_return std::unexpected(MediaError::no_variant());
    }
    observer->log(fmt::format("Selected {}", plan.label));
    if (plan.tracks.size() > 1 && !ffmpeg) {
        observer->log("Audio and video are separate and ffmpeg was not found");
        co_return std::unexpected(MediaError::no_ffmpeg());
    }
    if (job.audio_only && !ffmpeg && plan.tracks[0].container == Container::Ts) {
        observer->log("The audio track is MPEG-TS and ffmpeg was not found to extract it");
        co_return std::unexpected(MediaError::no_ffmpeg());
    }
    // ffmpeg gets these paths as arguments, where a relative one such as "-x.mp4" would be an option.
    for (auto* path : {&job.output, &job.work}) {
        std::error_code ec;
        *path = fs::absolute(*path, ec);
        if (ec) co_return std::unexpected(MediaError::io(ec));
    }
    std::shared_ptr<Progress> progress;
    auto fetched = co_await fetch_pieces(plan, job, observer, cancel, play, progress);
    if (!fetched) co_return std::unexpected(fetched.error());

    // ---- joining and converting ----
    const auto& work = job.work;
    progress->emit(true);
    progress->set_stage("Joining segments");
    observer->log("Joining segments");
    std::vector<ffmpeg::Input> joined;
    for (const auto& t : plan.tracks) {
        auto path = work / fmt::format("{}.{}", t.name, container_ext(t.container));
        auto join = [work, t, path] { return join_into(work, t, path); };
        auto done = co_await on_pool(join);
        if (!done || !*done) {
            // The next run joins every track again: what this one joined goes now rather than keep a
            // full disk full until then. The pieces stay.
            std::error_code ignored;
            fs::remove(path, ignored);
            for (const auto& j : joined) fs::remove(j.path, ignored);
            if (!done) co_return std::unexpected(done.error());
            const auto& failure = done->error();
            if (failure.writing)
                co_return std::unexpected(MediaError::other("cannot write to disk: " +
                                                            common::fs::error_text(failure.error.value())));
            co_return std::unexpected(MediaError::io(failure.error));
        }
        joined.push_back({path, t.container});
    }
    if (cancel.cancelled()) co_return std::unexpected(MediaError::cancelled());

    auto output = job.output;
    if (!ext_of(output)) {
        auto ext = plan.tracks[0].container == Container::WebM ? "webm" : job.audio_only ? "m4a" : "mp4";
        output = with_extension(job, output, ext);
    }
    // The m4a container takes no Opus or Vorbis: such audio keeps a container that does.
    if (ffmpeg && job.audio_only) {
        if (auto codec = ogg_audio(plan.tracks[0])) {
            auto e = ext_of(output).value_or("");
            if (e != "webm" && e != "mkv" && !(e == "opus" && *codec == "opus"))
                output = with_extension(job, output, "webm");
        }
    }
    std::error_code ec;
    if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
    if (ec) co_return std::unexpected(MediaError::io(ec));

    Outcome outcome;
    if (ffmpeg) {
        std::string stage = joined.size() > 1 ? "Merging audio and video"
                            : job.audio_only  ? "Extracting audio"
                                              : "Converting";
        progress->set_stage(stage);
        observer->log(stage);
        auto stem = output.stem().string();
        auto ext = output.extension().string();
        auto tmp = output.parent_path() / fmt::format("{}.jorv-tmp.{}", stem.empty() ? "output" : stem,
                                                      ext.size() > 1 ? ext.substr(1) : "mp4");
        auto args = ffmpeg::args(joined, tmp, true, job.audio_only);
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        observer->log("Running ffmpeg " + line);
        auto ran = co_await run_ffmpeg(*ffmpeg, args, cancel, work);
        if (!ran && ran.error().kind() == MediaError::Kind::Ffmpeg &&
            std::find(args.begin(), args.end(), "aac_adtstoasc") != args.end()) {
            observer->log(fmt::format("ffmpeg failed ({}); retrying without the AAC bitstream filter",
                                      ran.error().detail()));
            ran =
                co_await run_ffmpeg(*ffmpeg, ffmpeg::args(joined, tmp, false, job.audio_only), cancel, work);
        }
        if (!ran) {
            fs::remove(tmp, ec);
            co_return std::unexpected(ran.error());
        }
        fs::remove(output, ec);
        fs::rename(tmp, output, ec);
        if (ec) co_return std::unexpected(MediaError::io(ec));
        outcome.path = output;
        outcome.by_ffmpeg = true;
    } else {
        auto e = ext_of(output).value_or("");
        std::string want;
        switch (joined[0].container) {
            case Container::WebM:
                want = (e == "mkv" || e == "webm") ? e : "webm";
                break;
            case Container::Mp4:
                want = (e == "mp4" || e == "m4a" || e == "m4v" || e == "mov") ? e
                       : job.audio_only                                       ? "m4a"
                                                                              : "mp4";
                break;
            case Container::Adts:
                want = "aac";
                break;
            case Container::Mp3:
                want = "mp3";
                break;
            case Container::Ts:
                want = "ts";
                break;
        }
        auto final_path = want == e ? output : with_extension(job, output, want);
        if (final_path != output) {
            outcome.note = fmt::format("ffmpeg not found: saved as .{}", want);
            observer->log(*outcome.note);
        }
        fs::rename(joined[0].path, final_path, ec);
        if (ec) {
            // Across volumes: copied, then the joined file goes.
            auto copy = [from = joined[0].path, to = final_path]() -> std::error_code {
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
    }

    // ---- clean-up ----
    if (play->player_open.load()) {
        for (const auto& j : joined) fs::remove(j.path, ec);
        play->left_behind(work);
    } else {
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
    play->set_output(outcome.path);
    auto size = fs::file_size(outcome.path, ec);
    if (ec) co_return std::unexpected(MediaError::io(ec));
    outcome.size = size;
    progress->set_stage(std::nullopt);
    observer->log(fmt::format("Saved {} ({} bytes)", outcome.path.string(), size));
    co_return outcome;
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
