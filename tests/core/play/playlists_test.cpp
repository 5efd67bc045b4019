#include "core/play/playlists.hpp"

#include "core/play/routes.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/sandbox.hpp"

using namespace jorv::core;
using namespace jorv::core::play;

namespace {

PlayPiece piece(double start, double duration, std::string path = {}) {
    return PlayPiece{
        .range = std::nullopt, .path = std::move(path), .start = start, .duration = duration, .map = false};
}

PlayPiece init() {
    return PlayPiece{.range = std::nullopt, .path = {}, .start = -1, .duration = 0, .map = true};
}

PlayTrack track(std::string kind, std::optional<std::uint64_t> bandwidth, std::optional<std::string> codec,
                std::vector<PlayPiece> pieces = {}) {
    return PlayTrack{.kind = std::move(kind),
                     .bandwidth = bandwidth,
                     .codec = std::move(codec),
                     .pieces = std::move(pieces),
                     .container = {}};
}

}  // namespace

TEST(PlayPlaylists, MasterPlaylists) {
    const std::string head = "#EXTM3U\n#EXT-X-VERSION:7\n";
    struct Case {
        std::string name;
        std::vector<PlayTrack> tracks;
        std::string want;
    } cases[] = {
        {"video and audio",
         {track("video", 1500000, "avc1.64001f"), track("audio", std::nullopt, "mp4a.40.2")},
         head + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\",DEFAULT=YES,AUTOSELECT=YES,URI="
                "\"audio.m3u8\"\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=1628000,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"audio\"\nvideo."
                "m3u8\n"},
        {"a codec missing: none named",
         {track("video", std::nullopt, "avc1.64001f"), track("audio", 96000, std::nullopt)},
         head + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\",DEFAULT=YES,AUTOSELECT=YES,URI="
                "\"audio.m3u8\"\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=2096000,AUDIO=\"audio\"\nvideo.m3u8\n"},
        {"audio only",
         {track("audio", std::nullopt, std::nullopt)},
         head + "#EXT-X-STREAM-INF:BANDWIDTH=2000000\naudio.m3u8\n"},
        {"another kind is never chosen",
         {track("subtitles", 5, "wvtt"), track("video", 800000, "avc1.4d401e")},
         head + "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401e\"\nvideo.m3u8\n"},
        {"no tracks", {}, head},
    };
    for (const auto& c : cases) EXPECT_EQ(master_playlist(c.tracks), c.want) << c.name;
}

TEST(PlayPlaylists, MediaPlaylists) {
    EXPECT_EQ(
        media_playlist(track("video", std::nullopt, std::nullopt, {init(), piece(0, 6), piece(6, 4.5)})),
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"video/0.mp4\"\n#EXTINF:6.000,\nvideo/1.m4s\n"
        "#EXTINF:4.500,\nvideo/2.m4s\n#EXT-X-ENDLIST\n");
    // A second map piece is a change of encoding; a lone one after media pieces is not.
    auto two = media_playlist(
        track("audio", std::nullopt, std::nullopt, {init(), piece(0, 0.4), init(), piece(0.4, 0.4)}));
    EXPECT_NE(two.find("#EXTINF:0.400,\naudio/1.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"audio/2.mp4\"\n"),
              std::string::npos);
    EXPECT_NE(two.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos);
    auto late = media_playlist(track("audio", std::nullopt, std::nullopt, {piece(0, 6.0001), init()}));
    EXPECT_EQ(late.find("DISCONTINUITY"), std::string::npos);
    EXPECT_NE(late.find("#EXT-X-TARGETDURATION:7\n"), std::string::npos);
    EXPECT_NE(media_playlist(track("video", std::nullopt, std::nullopt, {piece(0, NAN)}))
                  .find("TARGETDURATION:1\n"),
              std::string::npos);
}

// ffmpeg opens a piece only when its address ends with an extension of the format found in it.
TEST(PlayPlaylists, PieceAddressesEndWithTheirContainersExtension) {
    struct Case {
        std::string container;
        bool mapped;
        std::string map_line, piece_line;
    } cases[] = {
        {"ts", false, "", "video/0.ts\n"},
        {"ts", true, "#EXT-X-MAP:URI=\"video/0.ts\"\n", "video/1.ts\n"},
        {"mp4", true, "#EXT-X-MAP:URI=\"video/0.mp4\"\n", "video/1.m4s\n"},
        {"webm", true, "#EXT-X-MAP:URI=\"video/0.webm\"\n", "video/1.webm\n"},
        {"aac", false, "", "video/0.aac\n"},
        {"mp3", false, "", "video/0.mp3\n"},
        // Not known: fragmented MP4 when an initialisation piece leads, MPEG-TS otherwise.
        {"", false, "", "video/0.ts\n"},
        {"", true, "#EXT-X-MAP:URI=\"video/0.mp4\"\n", "video/1.m4s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container + (c.mapped ? " with a map" : ""));
        auto t = track("video", std::nullopt, std::nullopt);
        if (c.mapped) t.pieces.push_back(init());
        t.pieces.push_back(piece(0, 2));
        t.container = c.container;
        auto text = media_playlist(t);
        if (!c.map_line.empty()) {
            EXPECT_NE(text.find(c.map_line), std::string::npos) << text;
        }
        EXPECT_NE(text.find("#EXTINF:2.000,\n" + c.piece_line), std::string::npos) << text;
        // The address the playlist names is the piece's route.
        auto name = c.piece_line.substr(0, c.piece_line.size() - 1);
        auto route = parse_route("5/hls/" + name);
        ASSERT_TRUE(route);
        ASSERT_TRUE(route->is<Route::Piece>());
        EXPECT_EQ(std::get<Route::Piece>(route->kind).index, c.mapped ? 1u : 0u);
    }
}

TEST(PlayPlaylists, TheShareOnDisk) {
    jorv::tests::Sandbox box;
    auto a = box.write("a.ts", "x"), b = box.write("b.ts", "x"), d = box.write("d.ts", "x");
    auto t = track("video", std::nullopt, std::nullopt,
                   {init(), piece(0, 10, a.string()), piece(10, 10, b.string()),
                    piece(20, 10, (box / "c.ts").string()), piece(30, 10, d.string())});
    auto r = piece_ranges(&t, std::nullopt);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_DOUBLE_EQ(r[0].first, 0);
    EXPECT_DOUBLE_EQ(r[0].second, 0.5);
    EXPECT_DOUBLE_EQ(r[1].first, 0.75);
    EXPECT_DOUBLE_EQ(r[1].second, 1);
    auto given = piece_ranges(&t, 80.0);
    EXPECT_DOUBLE_EQ(given[0].second, 0.25);
    EXPECT_TRUE(piece_ranges(nullptr, 10.0).empty());
    auto empty = track("video", std::nullopt, std::nullopt, {init()});
    EXPECT_TRUE(piece_ranges(&empty, std::nullopt).empty());
}
