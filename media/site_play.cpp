/*
 * Plays a site's video while it downloads, by asking yt-dlp which streams it would fetch and then
 * fetching their pieces with the program's own engine. fetch_for_playing leads the run: describe
 * gets the streams, plan_site_streams turns them into tracks of pieces, and engine::download_plan
 * fetches those. Errors on the way end in a HandOver, which leaves the download to yt-dlp, while a
 * cancel ends in Stopped. The play handle is shared with the player during the run, so what is set
 * on it and in which order matters to a video that is already open.
 */
#include "media/site_play.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "common/fmt.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "core/manager/inner.hpp"
#include "core/net/http_source.hpp"
#include "media/resolve.hpp"
#include "media/site_tool.hpp"
#include "media/util.hpp"

namespace jorv::media::site_task {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The message in describe names these 60 seconds in words; change both together.
constexpr auto kDescribeLimit = 60s;
// Covers the whole of read_head, from the request to the last byte of the head.
constexpr auto kHeadLimit = 30s;
// plain_track looks for the fragment index in these first bytes alone, so this bounds how much is
// read before a file is given up.
constexpr std::size_t kHead = core::PlayHandle::kIndexHead;

// The page's description written as the tool gave it; it holds the page's cookies and headers.
std::optional<fs::path> save_answer(const fs::path& work, std::string_view bytes) {
    auto path = work / "jorv-info.json";
    // O_NOFOLLOW makes the open fail when a symbolic link stands under this name, instead of
    // writing through it. A failure gives no path, and the run goes on without the saved
    // description.
    auto fd = common::fs::open_private(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    // An earlier start's file keeps its mode through O_TRUNC.
    if (!fd || ::fchmod(fd.get(), 0600) != 0 || common::fs::write_all(fd.get(), bytes) != 0)
        return std::nullopt;
    return path;
}

using Described = std::variant<site::SiteStreams, MediaError, Stopped>;

// Runs the tool with "-J", which prints the page's description without downloading, and reads the
// streams from it. The same format choice as for a download is passed, so the answer names the
// streams for the chosen quality.
Task<Described> describe(const fs::path& data_dir, const site::Job& job,
                         const core::rt::CancelToken& cancel) {
    auto command = site::base_command(job.program, job.site);
    command.args.insert(command.args.end(), {"-J", "--no-progress"});
    auto formats = site::format_args(job.variant, job.audio_only, job.ffmpeg.has_value(), false);
    command.args.insert(command.args.end(), formats.begin(), formats.end());
    if (job.ffmpeg) command.args.insert(command.args.end(), {"--ffmpeg-location", job.ffmpeg->native()});
    // "--" ends the options, so an address that begins with a dash is not taken for one.
    command.args.insert(command.args.end(), {"--", job.url});
    command.collect_cap = site::kMaxDescription;
    // Has to come before the command is moved into the run, as it takes the kCookiesFor word off
    // again. Its result is held in this coroutine until the tool has ended.
    auto secrets = site::prepare(command, data_dir);
    if (!secrets) co_return secrets.error();
    // Whichever ends first wins: index 0 is the tool's outcome, index 1 the cancel.
    auto ran = co_await common::race(
        site::output_with_timeout(std::move(command), engine::scaled(kDescribeLimit)), cancel.wait());
    if (ran.index() == 1) co_return Stopped{};
    auto& outcome = std::get<0>(ran);
    if (!outcome) co_return outcome.error();
    // Two layers: the outer error means the run itself failed, an empty value inside means the
    // time ran out.
    if (!*outcome) co_return MediaError::other("yt-dlp did not answer within 60 seconds");
    const auto& exit = **outcome;
    if (!exit.success()) co_return site::error_from(common::utf8::lossy(exit.err));
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(exit.out);
    } catch (const nlohmann::json::exception& e) {
        co_return MediaError::other(std::string("yt-dlp output: ") + e.what());
    }
    auto streams = site::parse_streams(answer);
    std::error_code ec;
    // The folder must exist before save_answer writes into it, and this run may be the first to
    // use it.
    fs::create_directories(job.temp, ec);
    if (ec) co_return MediaError::io(ec);
    // The tool's own bytes are saved, not the parsed JSON written out again.
    streams.info = save_answer(job.temp, exit.out);
    co_return streams;
}

// The first 512 KiB of a plain file.
Task<std::expected<std::string, std::string>> read_head(core::http::Client client, std::string url,
                                                        core::http::HeaderMap headers) {
    core::http::Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    // Both ends of a Range count, hence the minus one: for 524288 bytes it asks for 0-524287.
    request.headers.set("Range", fmt::format("bytes=0-{}", kHead - 1));
    auto answer = co_await client.execute(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().text());
    if (auto status = answer->status(); status < 200 || status > 299)
        co_return std::unexpected(fmt::format("HTTP {}", status));
    // The index names offsets from the file's first byte: a head from elsewhere would misplace every piece.
    if (answer->status() == 206)
        if (auto wrong = core::http_source::off_range(core::http::ResponseMeta::from_response(*answer), 0))
            co_return std::unexpected(std::move(*wrong));
    std::string bytes;
    // A server may ignore the Range and send the whole file with status 200, so reading stops once
    // the head is full. A file shorter than the head ends the loop early and is no error.
    while (bytes.size() < kHead) {
        auto piece = co_await answer->next();
        if (!piece) co_return std::unexpected(piece.error().text());
        if (!*piece) break;
        bytes.append(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size());
    }
    // The last piece can run past the limit; the surplus is cut off.
    if (bytes.size() > kHead) bytes.resize(kHead);
    co_return bytes;
}

// Turns a plain file into pieces by reading its head and the fragment index in it. The label,
// "video" or "audio", goes in front of the messages for the timeout, a failed read and a missing
// index.
Task<std::expected<Track, MediaError>> plain_track(core::http::Client client, std::string url,
                                                   core::http::HeaderMap headers,
                                                   const common::url::Url& owner, std::string_view label) {
    auto address = util::parse_url(url);
    if (!address) co_return std::unexpected(address.error());
    headers = util::headers_for(headers, owner, *address);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(engine::scaled(kHeadLimit));
    auto url_text = address->href();
    // The client, address text and headers are moved into the read; index 1 means the timer ended
    // first.
    auto got = co_await common::race(read_head(std::move(client), std::move(url_text), std::move(headers)),
                                     timer.async_wait(common::use_tuple));
    if (got.index() == 1)
        co_return std::unexpected(MediaError::other(fmt::format("{}: request timed out", label)));
    auto& head = std::get<0>(got);
    if (!head) co_return std::unexpected(MediaError::other(fmt::format("{}: {}", label, head.error())));
    auto index = core::parse_fragment_index(
        std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size()));
    // Without an index there are no byte ranges to fetch one by one, so this error makes
    // fetch_for_playing leave the video to the tool.
    if (!index)
        co_return std::unexpected(
            MediaError::other(fmt::format("{}: a plain file without an index of its fragments", label)));
    Track track;
    const PieceUrl piece_url(*address);
    // Range ends are inclusive. With header_end 1200 the initialisation piece is bytes 0 to 1199,
    // and a fragment at offset 1200 of size 5000 is bytes 1200 to 6199.
    track.pieces.push_back({std::nullopt, ByteRange{0, index->header_end - 1}, piece_url, true});
    for (const auto& f : index->fragments)
        track.pieces.push_back({f.duration, ByteRange{f.offset, f.offset + f.size - 1}, piece_url, false});
    co_return track;
}

// Keeps the fragments in the tool's order, and one bad address fails the whole track. A lone
// fragment stays a media piece even without a duration, since there would be nothing for it to
// initialise.
std::expected<Track, MediaError> fragments_track(const site::SiteStream::Fragments& fragments) {
    PieceUrl::Scope addresses;
    Track track;
    for (const auto& f : fragments.list) {
        auto address = util::parse_url(f.url);
        if (!address) return std::unexpected(address.error());
        track.pieces.push_back({f.duration, f.range, std::move(*address), false});
    }
    // The tool lists the initialisation section first, the one fragment without a duration.
    if (track.pieces.size() > 1 && !track.pieces.front().duration) track.pieces.front().init = true;
    return track;
}

std::optional<double> duration_of(const Track& track) {
    double sum = 0;
    bool any = false;
    for (const auto& p : track.pieces) {
        if (!p.duration) continue;
        sum += *p.duration;
        any = true;
    }
    return any ? std::optional(sum) : std::nullopt;
}

}  // namespace

// Pairs that are not valid as an HTTP header are left out, so one bad header from the page does
// not stop the download.
core::http::HeaderMap play_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    core::http::HeaderMap out;
    for (const auto& [name, value] : headers)
        if (core::http::valid_header_name(name) && core::http::valid_header_value(value))
            out.set(name, value);
    return out;
}

// Keeps the four listed extensions; another one, such as "mov", or none at all becomes "mp4", or
// "m4a" for audio alone.
std::string play_extension(const std::optional<std::string>& ext, bool audio_only) {
    if (ext && (*ext == "webm" || *ext == "mp4" || *ext == "mkv" || *ext == "m4a")) return *ext;
    return audio_only ? "m4a" : "mp4";
}

// Builds one track per stream, in one of three ways depending on the source. The first stream that
// fails fails the plan, so a video is not played without its sound.
Task<std::expected<resolve::StreamPlan, MediaError>> plan_site_streams(core::http::Client client,
                                                                       std::vector<site::SiteStream> streams,
                                                                       core::http::HeaderMap headers,
                                                                       common::url::Url owner) {
    resolve::StreamPlan plan;
    plan.label = "Best";
    for (const auto& s : streams) {
        std::string_view name = s.audio_only ? "audio" : "video";
        std::expected<Track, MediaError> track;
        if (const auto* hls = std::get_if<site::SiteStream::Hls>(&s.source)) {
            auto address = util::parse_url(hls->url);
            if (!address) co_return std::unexpected(address.error());
            auto media = co_await resolve::media_playlist(client, *address, headers, owner);
            if (!media) co_return std::unexpected(media.error());
            track = Track{};
            track->container = media->container;
            track->pieces = std::move(media->pieces);
            // One encrypted or live playlist marks the whole plan. Nothing is refused here; the
            // flags go along with the plan.
            plan.encrypted = plan.encrypted || media->encrypted;
            plan.live = plan.live || media->live;
        } else if (const auto* plain = std::get_if<site::SiteStream::Direct>(&s.source)) {
            track = co_await plain_track(client, plain->url, headers, owner, name);
            if (track) track->container = s.ext == "webm" ? Container::WebM : Container::Mp4;
        } else {
            const auto& fragments = std::get<site::SiteStream::Fragments>(s.source);
            track = fragments_track(fragments);
            if (track) track->container = fragments.ext == "webm" ? Container::WebM : Container::Mp4;
        }
        if (!track) co_return std::unexpected(track.error());
        track->name = name;
        track->bandwidth = s.bandwidth;
        track->codecs = s.codecs;
        // The first track that knows its duration sets the plan's; later tracks do not change it.
        if (!plan.duration) plan.duration = duration_of(*track);
        plan.tracks.push_back(std::move(*track));
    }
    // Gives the order StreamPlan asks for however the tool listed the streams, and keeps the order
    // within video and within audio.
    std::ranges::stable_partition(plan.tracks, [](const Track& t) { return t.name == "video"; });
    if (plan.tracks.empty()) co_return std::unexpected(MediaError::no_variant());
    co_return plan;
}

// Gives one of three results: the finished download, Stopped after a cancel, or HandOver when the
// tool should do the download. The caller has to deal with HandOver, as no finished file exists
// then.
Task<PlayPathResult> fetch_for_playing(std::shared_ptr<core::Inner> inner, const core::DownloadRecord& rec,
                                       const core::Settings& settings, const site::Job& job,
                                       std::shared_ptr<core::Live> live,
                                       std::shared_ptr<MediaObserver> observer) {
    auto play = live->play_handle;
    auto described = co_await describe(inner->data_dir(), job, live->cancel);
    if (std::holds_alternative<Stopped>(described)) co_return Stopped{};
    if (const auto* error = std::get_if<MediaError>(&described)) {
        live->log("yt-dlp: " + error->display());
        co_return HandOver{};
    }
    auto& page = std::get<site::SiteStreams>(described);
    // Set before a piece is fetched, so that the player can have the length from the start.
    if (page.duration) play->set_duration(*page.duration);
    if (std::holds_alternative<site::SiteStreams::Direct>(page.streams)) co_return HandOver{page.info};
    if (std::holds_alternative<site::SiteStreams::Unusable>(page.streams)) {
        // Set before the hand-over, so that the play handle already says that the tool does the
        // fetching.
        play->by_tool = true;
        co_return HandOver{page.info};
    }
    // Named: a lambda made inside the co_await would be destroyed twice by this compiler.
    auto make_client = [inner, settings] { return inner->client_for(settings); };
    auto client = co_await core::rt::blocking(std::move(make_client));
    if (!client) co_return HandOver{page.info};
    auto headers = play_headers(page.headers);
    // The extension is appended as text because the name may hold dots itself: "Vol. 2" becomes
    // "Vol. 2.mp4", where replace_extension would make it "Vol.mp4".
    auto output = fs::path(job.output.native() + "." + play_extension(page.ext, job.audio_only));

    live->log("Fetching the video piece by piece, to play it while it downloads");
    observer->log("Fetching the playlists of the video");
    // The shared way out once the engine's own attempt has begun: it logs the reason, switches the
    // play handle over to the tool and returns the hand-over.
    auto give_up = [&](const MediaError& error) {
        live->log(
            fmt::format("Cannot fetch this stream for playing while it downloads ({}); leaving it to yt-dlp",
                        error.display()));
        play->by_tool = true;
        // The engine's pieces stop coming: the player reads the tool's files instead.
        play->set_stream({}, std::nullopt);
        return HandOver{};
    };
    // Moves the streams out of `page`; its url is still read below.
    auto streams = std::move(std::get<std::vector<site::SiteStream>>(page.streams));
    // The owner is the address the page's headers belong to: media_playlist sends Cookie and
    // Authorization to its origin only. It is the first stream's address, or the record's when the
    // answer gives none.
    auto owner = util::parse_url(page.url.value_or(rec.url));
    if (!owner) co_return give_up(owner.error());
    // `headers` is passed as a copy, because the download job below needs it again.
    auto planned = co_await common::race(plan_site_streams(*client, std::move(streams), headers, *owner),
                                         live->cancel.wait());
    if (planned.index() == 1) co_return Stopped{};
    auto& plan = std::get<0>(planned);
    if (!plan) co_return give_up(plan.error());

    StreamJob stream;
    stream.address = page.url.value_or(rec.url);
    stream.headers = std::move(headers);
    stream.client = *client;
    stream.audio_only = job.audio_only;
    stream.output = output;
    stream.work = job.temp;
    stream.pieces_at_once = job.fragments;
    stream.attempts = job.retries;
    auto done = co_await engine::download_plan(std::move(*plan), std::move(stream), job.ffmpeg, observer,
                                               live->cancel, play);
    if (!done) {
        // The engine reports a cancel as an error, so it is sorted out first. Otherwise give_up
        // would hand a download the user stopped to the tool.
        if (done.error().kind() == MediaError::Kind::Cancelled) co_return Stopped{};
        co_return give_up(done.error());
    }
    // An open player may still be reading pieces in the work folder, so it is removed only when
    // none is open. A failed removal is ignored, as the download itself has succeeded.
    if (!play->player_open.load()) {
        std::error_code ec;
        fs::remove_all(job.temp, ec);
    }
    co_return std::move(*done);
}

}  // namespace jorv::media::site_task
