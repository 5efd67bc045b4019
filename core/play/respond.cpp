/*
 * Answers the player's requests by route: respond passes file, track, remux and piece requests to
 * their own coroutines and builds playlists itself. file_chunk and stream_piece poll: a round
 * looks the data up afresh, tries to read it and otherwise sleeps, until there is a reply or the
 * stop signal gives 499. remux_chunk instead takes blocks off the run's queue, so bytes handed out
 * once cannot be asked for again. The coroutines own their request and a shared pointer to Inner,
 * which keeps both alive while they are suspended.
 */
#include "core/play/respond.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/engine/play.hpp"
#include "core/engine/playback.hpp"
#include "core/manager/inner.hpp"
#include "core/play/file_view.hpp"
#include "core/play/hub.hpp"
#include "core/play/playlists.hpp"
#include "core/play/remux_run.hpp"

namespace jorv::core::play {

namespace {

using namespace std::chrono_literals;
using common::Task;
using Clock = std::chrono::steady_clock;

// Time between two looks at data that is still growing.
constexpr auto kPoll = 80ms;
// How long a chunk below kShortChunk is held back in the hope of more, counted from the first
// bytes seen.
constexpr auto kShortHold = 250ms;
constexpr std::uint64_t kShortChunk = 256 * 1024;
// Failed reads that are retried; the seventh gives up with 500.
constexpr int kReadFailures = 6;
// A growing track of unknown size may still be rewritten from its start by the site tool.
constexpr auto kUnknownTrackHold = 4s;

// Sleeps one poll; false when the stop signal came first.
Task<bool> poll_wait(const rt::CancelToken& stop) {
    if (stop.cancelled()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kPoll);
    auto r = co_await common::race(timer.async_wait(common::use_tuple), stop.wait());
    // Index 0 means the timer finished first. The token is tested again because the stop may have
    // come at the same moment.
    co_return r.index() == 0 && !stop.cancelled();
}

// Serves one range of a file or track that may still be growing. A round ends in a reply or in
// another poll; `hold` means there is too little to send yet.
Task<PlayReply> file_chunk(std::shared_ptr<Inner> inner, PlayRequest req) {
    const auto* track = std::get_if<Route::Track>(&req.route.kind);
    const auto arrived = Clock::now();
    // Set once and kept across rounds, so further growth does not restart the short hold.
    std::optional<Clock::time_point> some_seen;
    int failures = 0;
    for (;;) {
        std::optional<FileView> view;
        if (track) {
            auto got = track_view(*inner, req.route.id, track->track);
            // An error from track_view is itself the status to send. Success with an empty view
            // means nothing to read yet, and the loop polls.
            if (!got) co_return PlayReply::empty(got.error());
            view = std::move(*got);
        } else {
            view = file_view(*inner, req.route.id);
            // Nothing will ever arrive for a download that is not there.
            if (!view && !inner->record(req.route.id)) co_return PlayReply::empty(404);
        }
        if (view) {
            if (view->playback) view->playback->touch(req.position);
            std::optional<std::uint64_t> total;
            if (view->complete()) {
                total = view->size;
                // A complete file of unknown size is measured on disk. If that fails the total
                // becomes 0, and any position then gets 416.
                if (!total) {
                    std::error_code ec;
                    auto n = std::filesystem::file_size(view->path, ec);
                    total = ec ? 0 : n;
                }
            } else {
                total = view->size;
            }
            // Positions count from 0: with a total of 1000, 999 still has one byte and 1000 has
            // none. The reply carries the total so that the size can be reported.
            if (total && req.position >= *total) {
                auto r = PlayReply::empty(416);
                r.range = PlayReply::Range{0, 0, total};
                co_return r;
            }
            std::uint64_t wanted = req.limit.value_or(UINT64_MAX);
            if (req.range && req.range->end) {
                // An end past the file means its last byte; an end of 2^64 - 1 must not wrap to nothing.
                auto end = total && *total > 0 ? std::min(*req.range->end, *total - 1) : *req.range->end;
                // The end is inclusive: position 100 with end 199 leaves 100 bytes, and an end
                // before the position leaves 0.
                auto left = end < req.position                 ? 0
                            : end - req.position == UINT64_MAX ? UINT64_MAX
                                                               : end - req.position + 1;
                wanted = std::min(wanted, left);
            }
            auto available = view->available(req.position);
            auto n = std::min(wanted, available);
            if (n > 0 && !some_seen) some_seen = Clock::now();
            bool hold = false;
            // Tested before the amount available, so even plenty of bytes wait until the hold has
            // passed since this request arrived.
            if (track && !total && Clock::now() - arrived < kUnknownTrackHold) {
                hold = true;
            } else if (n == 0) {
                if (view->complete()) co_return PlayReply::empty(200);
                hold = true;
            } else if (n < std::min(wanted, kShortChunk) && !view->complete()) {
                // With 1 MiB wanted and 40 KiB there, this waits up to the short hold. A request
                // for 40 KiB in full is answered at once, because the threshold is the smaller of
                // the two. some_seen is set here, since n is above 0.
                hold = Clock::now() - *some_seen < kShortHold;
            }
            if (!hold) {
                auto pos = req.position;
                // Named first: g++ 12 mishandles closures built inside a co_await expression.
                auto job = [path = view->path, pos, n] { return read_at(path, pos, n); };
                auto bytes = co_await rt::blocking(std::move(job));
                if (bytes) {
                    PlayReply r;
                    r.status = 206;
                    r.content_type = mime_of(*inner, req.route.id, view->path.filename().string());
                    r.body = std::move(*bytes);
                    // The last byte is inclusive too: position 100 with 50 bytes gives 100 to 149.
                    // n is at least 1 here, as a zero either returned or held above, so the
                    // subtraction can't wrap.
                    r.range = PlayReply::Range{pos, pos + n - 1, total};
                    co_return r;
                }
                // Below the limit the loop polls and looks the file up again before the next try.
                if (++failures > kReadFailures) co_return PlayReply::empty(500);
            }
        }
        if (!co_await poll_wait(req.stop)) co_return PlayReply::empty(499);
    }
}

// One request of a remux address: the waiting blocks, 204 after a second without one, 416 or 500 once
// the output ended.
Task<PlayReply> remux_chunk(std::shared_ptr<Inner> inner, PlayRequest req) {
    auto run = play::hub(*inner).remux_of(req.route.id);
    auto number = std::get<Route::Remux>(req.route.kind).run;
    // An address names one run by number, so once the download has another run, requests for the
    // earlier one get 404.
    if (!run || run->run != number) co_return PlayReply::empty(404);

    // The permit: one reader at a time; the others wait for it or for their stop.
    auto permit = co_await common::race(run->reading.async_send(std::error_code{}, true, common::use_tuple),
                                        req.stop.wait());
    if (permit.index() == 1) co_return PlayReply::empty(499);
    // Takes the permit back out of the slot on whichever path the coroutine leaves. It holds its
    // own pointer, so the run outlives the release.
    struct Release {
        std::shared_ptr<RemuxRun> run;
        ~Release() {
            run->reading.try_receive([](std::error_code, bool) {});
        }
    } release{run};

    auto end_reply = [&] { return PlayReply::empty(run->failure() ? 500 : 416); };
    // The end mark is taken from the queue once. Without this flag later requests would find an
    // empty queue and get 204 instead of the end.
    if (run->ended) co_return end_reply();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(1s);
    auto got = co_await common::race(run->chunks.async_receive(common::use_tuple),
                                     timer.async_wait(common::use_tuple), req.stop.wait());
    if (got.index() == 1) co_return PlayReply::empty(204);
    if (got.index() == 2) co_return PlayReply::empty(499);
    auto [ec, block] = std::get<0>(std::move(got));
    // An empty block marks the end of the output, and a channel error is treated the same way.
    if (ec || !block) {
        run->ended = true;
        co_return end_reply();
    }
    std::vector<unsigned char> body = std::move(*block);
    // Adds what is already queued without waiting. The size is tested before a block is appended,
    // so the reply can pass kReplyBytes by part of a block.
    while (body.size() < RemuxRun::kReplyBytes) {
        bool more = run->chunks.try_receive([&](std::error_code e, RemuxRun::Block b) {
            if (e || !b) {
                // The end met while draining is remembered, but the bytes gathered so far are
                // still sent; the next request gets the end reply.
                run->ended = true;
                return;
            }
            body.insert(body.end(), b->begin(), b->end());
        });
        if (!more || run->ended) break;
    }
    co_return PlayReply::whole("video/mp4", std::move(body));
}

constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";

// Returns the first track of that kind, or null. The pointer refers into the vector, so callers
// keep their `tracks` alive while using it.
const PlayTrack* track_named(const std::vector<PlayTrack>& tracks, std::string_view kind) {
    for (const auto& t : tracks) {
        if (t.kind == kind) return &t;
    }
    return nullptr;
}

std::vector<unsigned char> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// A piece of a stream: a file of its own, or a range of the track's growing file; waited for until on disk.
Task<PlayReply> stream_piece(std::shared_ptr<Inner> inner, PlayRequest req) {
    const auto want = std::get<Route::Piece>(req.route.kind);
    for (;;) {
        // Looked up again on each round, so a download whose handle has gone gives 404 instead of
        // an endless wait.
        auto handle = play::play_handle(*inner, req.route.id);
        if (!handle) co_return PlayReply::empty(404);
        auto tracks = handle->tracks();
        const auto* track = track_named(tracks, want.track);
        if (!track || want.index >= track->pieces.size()) co_return PlayReply::empty(404);
        auto piece = track->pieces[want.index];
        std::optional<std::filesystem::path> path;
        std::uint64_t offset = 0, length = 0;
        if (piece.range) {
            if (auto view = handle->growing_view(want.track)) {
                std::error_code ec;
                auto have = std::filesystem::file_size(view->path, ec);
                // The whole range must be on disk: offset 1000 with length 500 needs a file of at
                // least 1500 bytes.
                if (!ec && have >= piece.range->offset + piece.range->length) {
                    path = view->path;
                    offset = piece.range->offset;
                    length = piece.range->length;
                }
            }
        } else {
            // Asks for the data from this piece's start, repeated each round until the piece is
            // served; a map piece makes no such request.
            if (!piece.map) handle->want(piece.start);
            path = piece.path;
        }
        if (path) {
            bool whole = !piece.range;
            auto job = [p = *path, offset, length,
                        whole]() -> std::expected<std::vector<unsigned char>, std::string> {
                if (!whole) return read_at(p, offset, length);
                std::error_code ec;
                // A piece with its own file has no length in the list, so it is measured inside
                // the job, next to the read.
                auto size = std::filesystem::file_size(p, ec);
                if (ec) return std::unexpected(ec.message());
                return read_at(p, 0, size);
            };
            auto bytes = co_await rt::blocking(std::move(job));
            // A failed read is not an answer here; the loop polls and tries again.
            if (bytes) co_return PlayReply::whole("application/octet-stream", std::move(*bytes));
        }
        if (!co_await poll_wait(req.stop)) co_return PlayReply::empty(499);
    }
}

}  // namespace

// The first three branches fetch what they need themselves. The playlists below share one handle
// and one list of tracks, and a missing handle gives 404 for them.
Task<PlayReply> respond(std::shared_ptr<Inner> inner, PlayRequest request) {
    if (request.route.is<Route::File>() || request.route.is<Route::Track>())
        co_return co_await file_chunk(std::move(inner), std::move(request));
    if (request.route.is<Route::Remux>())
        co_return co_await remux_chunk(std::move(inner), std::move(request));
    if (request.route.is<Route::Piece>())
        co_return co_await stream_piece(std::move(inner), std::move(request));
    auto handle = play::play_handle(*inner, request.route.id);
    if (!handle) co_return PlayReply::empty(404);
    auto tracks = handle->tracks();
    if (request.route.is<Route::Master>()) {
        // A master playlist needs at least one track; until there is one the answer is 404.
        if (tracks.empty()) co_return PlayReply::empty(404);
        co_return PlayReply::whole(kPlaylistType, bytes_of(master_playlist(tracks)));
    }
    if (const auto* pl = std::get_if<Route::Playlist>(&request.route.kind)) {
        const auto* track = track_named(tracks, pl->track);
        if (!track) co_return PlayReply::empty(404);
        co_return PlayReply::whole(kPlaylistType, bytes_of(media_playlist(*track)));
    }
    co_return PlayReply::empty(404);
}

}  // namespace jorv::core::play
