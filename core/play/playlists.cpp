/*
 * Turns a download's tracks into HLS text and disk coverage. master_playlist points at the first
 * video and the first audio track; media_playlist lists a track's pieces by their position in it,
 * whether or not they are on disk yet. Piece addresses are checked before they are written.
 * piece_ranges instead tests the files themselves.
 */
#include "core/play/playlists.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/fmt.hpp"
#include "common/wire.hpp"

namespace jorv::core::play {

namespace {

const PlayTrack* first_of(const std::vector<PlayTrack>& tracks, std::string_view kind) {
    for (const auto& t : tracks) {
        if (t.kind == kind) return &t;
    }
    return nullptr;
}

// ",CODECS=\"a,b\"" when every chosen track names its codec; nothing when any lacks one. The codecs are
// the stream server's text: a list the attribute cannot carry is left out like a missing one.
std::string codecs_attr(const PlayTrack* video, const PlayTrack* audio) {
    std::vector<std::string> codecs;
    for (const auto* t : {video, audio}) {
        if (!t) continue;
        // One missing codec drops the whole attribute, since a partial list would claim less than
        // the stream holds.
        if (!t->codec) return {};
        codecs.push_back(*t->codec);
    }
    if (codecs.empty()) return {};
    auto quoted = common::wire::hls_quoted(fmt::format("{}", fmt::join(codecs, ",")));
    return quoted ? ",CODECS=" + *quoted : std::string();
}

// A line naming one of the player's own addresses, relative to the playlist; nothing for a name that is
// not one.
std::string own_line(std::string_view before, const std::string& uri, std::string_view after) {
    if (!common::wire::hls_own_uri(uri)) return {};
    return fmt::format("{}{}{}\n", before, uri, after);
}

// What a piece's address ends with: ffmpeg's HLS reader opens only pieces whose extension fits the
// format it finds in them.
std::string_view piece_ext(const PlayTrack& track, const PlayPiece& piece) {
    std::string_view container = track.container;
    if (container.empty()) {
        // With no container named, a single map piece marks the track as mp4; otherwise it counts
        // as ts. In an mp4 track the map gets mp4 and the media pieces m4s.
        bool mapped =
            std::any_of(track.pieces.begin(), track.pieces.end(), [](const auto& p) { return p.map; });
        container = mapped ? "mp4" : "ts";
    }
    if (container == "mp4") return piece.map ? "mp4" : "m4s";
    return container;
}

}  // namespace

std::string master_playlist(const std::vector<PlayTrack>& tracks) {
    std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
    const auto* video = first_of(tracks, "video");
    const auto* audio = first_of(tracks, "audio");
    if (video && audio) {
        // Audio is a separate rendition, so the variant's bandwidth is the sum of both: 2000000 +
        // 128000 = 2128000 when neither is known.
        auto bandwidth = video->bandwidth.value_or(2000000) + audio->bandwidth.value_or(128000);
        out += own_line(
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\",DEFAULT=YES,AUTOSELECT=YES,URI=\"",
            "audio.m3u8", "\"");
        out += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}{},AUDIO=\"audio\"\n", bandwidth,
                           codecs_attr(video, audio));
        out += own_line("", "video.m3u8", "");
    } else if (const auto* only = video ? video : audio) {
        out += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}{}\n", only->bandwidth.value_or(2000000),
                           codecs_attr(only, nullptr));
        out += own_line("", only->kind + ".m3u8", "");
    }
    return out;
}

std::string media_playlist(const PlayTrack& track) {
    // Starting at 1 keeps the target at 1 or more, and ceil takes a longest piece of 6.006 up to
    // 7. A NaN duration is passed over, as it must not reach the integer cast.
    double longest = 1.0;
    for (const auto& p : track.pieces) {
        if (!std::isnan(p.duration)) longest = std::max(longest, p.duration);
    }
    std::string out = fmt::format(
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:"
        "VOD\n",
        static_cast<std::uint64_t>(std::ceil(longest)));
    bool mapped = false;
    for (std::size_t i = 0; i < track.pieces.size(); ++i) {
        const auto& p = track.pieces[i];
        // i counts map pieces too: a map and two media pieces of an mp4 video track become
        // video/0.mp4, video/1.m4s and video/2.m4s.
        auto uri = fmt::format("{}/{}.{}", track.kind, i, piece_ext(track, p));
        // Skipped before EXTINF is written, so no duration line stands without its address.
        if (!common::wire::hls_own_uri(uri)) continue;
        if (p.map) {
            // A later map changes the initialisation data, so a discontinuity is marked before it.
            if (mapped) out += "#EXT-X-DISCONTINUITY\n";
            mapped = true;
            out += own_line("#EXT-X-MAP:URI=\"", uri, "\"");
        } else {
            out += fmt::format("#EXTINF:{:.3f},\n", p.duration);
            out += own_line("", uri, "");
        }
    }
    out += "#EXT-X-ENDLIST\n";
    return out;
}

std::vector<std::pair<double, double>> piece_ranges(const PlayTrack* track, std::optional<double> duration) {
    std::vector<std::pair<double, double>> out;
    if (!track) return out;
    double total = 0;
    if (duration && *duration > 0) {
        total = *duration;
    } else {
        for (const auto& p : track->pieces) total += p.duration;
    }
    // Written this way round so that a NaN total is refused as well as zero.
    if (!(total > 0)) return out;
    for (const auto& p : track->pieces) {
        if (p.map) continue;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p.path, ec)) continue;
        double from = p.start / total, to = (p.start + p.duration) / total;
        // Pieces that touch are merged, with a tolerance for rounding: of 60 s in total, 0 to 6
        // and 6 to 12 give one range 0 to 0.2, while a piece at 18 to 24 after a missing one
        // starts a new range 0.3 to 0.4.
        if (!out.empty() && std::abs(out.back().second - from) < 0.000001) {
            out.back().second = to;
        } else {
            out.emplace_back(from, to);
        }
    }
    return out;
}

}  // namespace jorv::core::play
