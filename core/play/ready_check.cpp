// The ready-to-play check: once a second, each download marked to play while downloading is judged by
// what it has on disk, and announced once when playing it now would keep ahead of the player.
#include <charconv>
#include <cmath>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/play.hpp"
#include "core/manager/inner.hpp"
#include "core/play/hub.hpp"
#include "core/play/ready.hpp"
#include "core/play/remux.hpp"
#include "core/play/routes.hpp"
#include "core/proc/proc.hpp"
#include "core/services.hpp"

namespace jorv::core {

namespace {

namespace ready = play::ready;

// Parses ffprobe's answer. The whole trimmed text must be a number, so 12.5 with a newline passes,
// while N/A, 0 or trailing text gives none.
std::optional<double> positive_number(std::string_view text) {
    text = common::text::trim_white_space(text);
    double value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(value) || value <= 0)
        return std::nullopt;
    return value;
}

// The seconds every track has on disk from its start.
double track_seconds(const std::vector<PlayTrack>& tracks) {
    // The shortest track decides: with video on disk to 12 s and audio to 8 s the result is 8. No
    // tracks, or a track without media pieces, gives 0.
    std::optional<double> least;
    for (const auto& t : tracks) {
        double reach = 0;
        for (const auto& piece : t.pieces) {
            if (piece.map) continue;
            std::error_code ec;
            // Stops at the first gap, because pieces beyond it cannot be reached by playing on
            // from the start.
            if (piece.path.empty() || !std::filesystem::is_regular_file(piece.path, ec)) break;
            reach = piece.start + piece.duration;
        }
        least = std::min(least.value_or(reach), reach);
    }
    return least.value_or(0);
}

bool media_ready(const PlayHandle& handle, std::optional<std::uint64_t> size, std::uint64_t downloaded,
                 std::uint64_t speed) {
    // Judges by what the handle offers: pieces when there are tracks and no growing output,
    // otherwise the last growing output, and not ready when there is neither.
    auto tracks = handle.tracks();
    auto growing = handle.growing();
    double d = handle.duration().value_or(0);
    if (!tracks.empty() && growing.empty()) {
        double secs = track_seconds(tracks);
        if (d <= 0 || !size) return secs >= ready::kLeastSeconds;
        // Pieces give no byte front, so the playable time is converted by its share: 30 s of 600 s
        // in a 200 MB file counts as 10 MB.
        auto front = static_cast<std::uint64_t>(std::floor(secs / d * static_cast<double>(*size)));
        return ready::keeps_up(*size, downloaded, speed, front, d);
    }
    // Of two growing outputs the first must be finished, since the last one alone is measured
    // below.
    if (growing.empty() || (growing.size() == 2 && !growing.front().finished)) return false;
    auto view = handle.growing_view(growing.back().format_id);
    if (!view) return false;
    std::error_code ec;
    auto len = std::filesystem::file_size(view->path, ec);
    std::uint64_t have = ec ? 0 : len;
    if (!view->total) return have >= ready::kUnknownSizeFront;
    if (d <= 0) return have >= ready::front_needed(*view->total);
    if (*view->total == 0) return false;
    if (*view->total <= have) return true;
    // have stands for both the amount downloaded and the front, as the output is measured by its
    // file length alone.
    return ready::keeps_up(*view->total, have, speed, have, d);
}

// Where the movie index of an MP4 whose media data comes first lies; none when nothing matters.
std::variant<ReadyCheck::NoIndex, std::uint64_t> find_index(const std::filesystem::path& part,
                                                            std::uint64_t front, std::uint64_t size) {
    auto head = play::read_at(part, 0, std::min(front, ready::kIndexRead));
    if (!head) return ReadyCheck::NoIndex{};
    auto end = play::mdat_end(*head);
    // Media data that ends at or past the file's size leaves nothing behind it to fetch early.
    if (!end || *end >= size) return ReadyCheck::NoIndex{};
    return *end;
}

}  // namespace

namespace play {

// Measures a part file's duration with ffprobe and stores it in the download's check.
Task<void> ready_probe(std::filesystem::path ffprobe, std::filesystem::path part,
                       std::shared_ptr<Inner> inner, std::uint64_t id) {
    std::optional<double> duration;
    proc::Command command;
    command.program = std::move(ffprobe);
    auto input = common::utf8::lossy(part.string());
    auto limits = remux::input_limits(input, play::hub(*inner).server_port());
    if (!limits) {
        // probing must be cleared on this early way out too, or file_ready would not start another
        // probe for this download.
        play::hub(*inner).with_ready(id, [&](ReadyCheck& c) { c.probing = false; });
        co_return;
    }
    command.args = std::move(*limits);
    command.args.insert(command.args.end(), {"-v", "error", "-show_entries", "format=duration", "-of",
                                             "default=nw=1:nk=1", input});
    command.out = proc::Output::Collect;
    command.err = proc::Output::Discard;
    if (auto child = proc::Child::spawn(co_await asio::this_coro::executor, std::move(command))) {
        asio::steady_timer limit(co_await asio::this_coro::executor);
        limit.expires_after(services::scaled(std::chrono::seconds(8)));
        auto ended = co_await common::race(child->wait(), limit.async_wait(common::use_tuple));
        // A timeout or an unreadable answer leaves duration empty; file_ready then goes by size
        // until a later probe succeeds.
        if (ended.index() == 0) duration = positive_number(common::utf8::lossy(std::get<0>(ended).out));
    }
    play::hub(*inner).with_ready(id, [&](ReadyCheck& c) {
        c.duration = duration;
        c.probing = false;
    });
}

}  // namespace play

namespace {

// The ready check of a plain file: its index fetched first, its duration probed, its front measured.
bool file_ready(Inner& inner, PlayHub& hub, std::uint64_t id, const DownloadRecord& rec, Live& run) {
    auto table = run.playback->table();
    if (!table || !rec.temp_path) return false;
    auto progress = run.progress();
    std::optional<std::uint64_t> index_at;
    std::optional<double> duration;
    std::uint64_t front = 0;
    auto size = progress.total ? progress.total : rec.size;
    bool touch = false;
    // The lambda runs under the hub's ready mutex, which is not recursive: nothing inside may call
    // with_ready, and the results leave through the locals above.
    hub.with_ready(id, [&](ReadyCheck& c) {
        front = play::available_in(*table->lock(), 0);
        if (!size) return;
        // Looked for once, when 4096 bytes are there; the answer replaces Unexamined and is kept
        // for later ticks.
        if (std::holds_alternative<ReadyCheck::Unexamined>(c.index) && front >= ready::kIndexLeast)
            std::visit([&](auto v) { c.index = v; }, find_index(*rec.temp_path, front, *size));
        if (const auto* at = std::get_if<std::uint64_t>(&c.index)) {
            // With the index at 90 MB of 100 MB, the 10 MB from there on must all be on disk.
            // Until then the early return also holds back the duration probe.
            if (*at + play::available_in(*table->lock(), *at) < *size) {
                index_at = *at;
                touch = true;
                return;
            }
        }
        if (!c.duration && !c.probing && ready::probe_due(*size, front, c.probed_at)) {
            if (auto ffmpeg = inner.ffmpeg_path(inner.settings())) {
                auto ffprobe = ffmpeg->parent_path() / "ffprobe";
                std::error_code ec;
                if (std::filesystem::is_regular_file(ffprobe, ec)) {
                    // Set under the lock and before the task is started, so the next tick does not
                    // start a second probe. probed_at makes a retry wait until the front has grown
                    // enough.
                    c.probing = true;
                    c.probed_at = front;
                    inner.spawn_task(
                        play::ready_probe(ffprobe, *rec.temp_path, inner.shared_from_this(), id));
                }
            }
        }
        duration = c.duration;
    });
    if (!size) return front >= ready::kUnknownSizeFront;
    if (touch) {
        // Done after the ready mutex is released. The download is not ready while its index is
        // incomplete, however long its front is.
        run.playback->touch(*index_at);
        return false;
    }
    // Until a probe has given the duration, the size alone sets the front needed.
    if (!duration) return front >= ready::front_needed(*size);
    return ready::keeps_up(*size, progress.downloaded, progress.speed, front, *duration);
}

}  // namespace

void PlayHub::ready_tick(Inner& inner) {
    for (auto& c : inner.play_order_runs()) {
        auto id = c.id;
        // Nothing here resets announced, so a download marked once is not judged again.
        if (with_ready(id, [](ReadyCheck& r) { return r.announced; })) continue;
        if (is_open(id)) {
            // A player is already open, so the download is marked without an event.
            with_ready(id, [](ReadyCheck& r) { r.announced = true; });
            continue;
        }
        bool ready = false;
        if (c.record.kind == Kind::Http || c.record.kind == Kind::Ftp) {
            ready = file_ready(inner, *this, id, c.record, *c.run);
        } else {
            auto progress = c.run->progress();
            auto size = progress.total ? progress.total : c.record.size;
            ready = media_ready(*c.run->play_handle, size, progress.downloaded, progress.speed);
        }
        if (!ready) continue;
        // Marked before the event goes out, so later ticks pass it over.
        with_ready(id, [](ReadyCheck& r) { r.announced = true; });
        c.run->log("Ready to play");
        inner.emit(CoreEvent{CoreEvent::PlayReady{id}});
    }
}

}  // namespace jorv::core
