/*
 * Checks the text of the HLS playlists built from a stream's tracks and pieces, and the fractions
 * of a stream whose piece files are on disk. Small builders make the pieces and tracks, which the
 * tests hand to master_playlist, media_playlist or piece_ranges. Addresses written into a media
 * playlist are also passed back through parse_route, so the writer and the route parser must agree
 * on numbering and extensions. Where track values hold line breaks or quotes, a shared checker
 * tests each line's shape instead of comparing the whole text.
 */
#include "core/play/playlists.hpp"

#include "core/play/routes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "tests/support/sandbox.hpp"

using namespace jorv::core;
using namespace jorv::core::play;

namespace {

// A media piece. With the default empty path it names no file, which is enough for the playlist
// tests; only the on-disk test passes paths.
PlayPiece piece(double start, double duration, std::string path = {}) {
    return PlayPiece{
        .range = std::nullopt, .path = std::move(path), .start = start, .duration = duration, .map = false};
}

// A map (initialisation) piece: it takes no playing time, but it does take up an index in the
// track's list.
PlayPiece init() {
    return PlayPiece{.range = std::nullopt, .path = {}, .start = -1, .duration = 0, .map = true};
}

// The container stays empty, meaning not known, so a test that needs a certain extension sets it
// afterwards.
PlayTrack track(std::string kind, std::optional<std::uint64_t> bandwidth, std::optional<std::string> codec,
                std::vector<PlayPiece> pieces = {}) {
    return PlayTrack{.kind = std::move(kind),
                     .bandwidth = bandwidth,
                     .codec = std::move(codec),
                     .pieces = std::move(pieces),
                     .container = {}};
}

}  // namespace

// The expected texts fix the fallback bandwidths: 1500000 plus an unknown audio rate gives
// 1628000, so audio counts as 128000, and an unknown video rate plus 96000 gives 2096000, so video
// counts as 2000000. A lone audio track of unknown rate is listed at 2000000. The subtitles track
// comes first in its list, yet neither its rate of 5 nor its codec reaches the result.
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

// Addresses are numbered by position in the track's list, map pieces included, so the first media
// piece after a map is 1. The target duration is the longest piece rounded up to whole seconds and
// is at least 1.
TEST(PlayPlaylists, MediaPlaylists) {
    EXPECT_EQ(
        media_playlist(track("video", std::nullopt, std::nullopt, {init(), piece(0, 6), piece(6, 4.5)})),
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"video/0.mp4\"\n#EXTINF:6.000,\nvideo/1.m4s\n"
        "#EXTINF:4.500,\nvideo/2.m4s\n#EXT-X-ENDLIST\n");
    // A second map piece is a change of encoding; a lone one after media pieces is not.
    auto two = media_playlist(
        track("audio", std::nullopt, std::nullopt, {init(), piece(0, 0.4), init(), piece(0.4, 0.4)}));
    // The second map sits at index 2, so the discontinuity tag must come right before the map line
    // that names audio/2.mp4.
    EXPECT_NE(two.find("#EXTINF:0.400,\naudio/1.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"audio/2.mp4\"\n"),
              std::string::npos);
    EXPECT_NE(two.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos);
    auto late = media_playlist(track("audio", std::nullopt, std::nullopt, {piece(0, 6.0001), init()}));
    EXPECT_EQ(late.find("DISCONTINUITY"), std::string::npos);
    // 6.0001 s gives 7: the rounding up works on the exact duration, not on the three decimals a
    // piece's line shows.
    EXPECT_NE(late.find("#EXT-X-TARGETDURATION:7\n"), std::string::npos);
    // A duration that is not a number still has to yield a valid target, the minimum of 1.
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
        // The map has to go in first: it takes index 0 and moves the media piece to 1, as the
        // expected lines and the route check below assume.
        if (c.mapped) t.pieces.push_back(init());
        t.pieces.push_back(piece(0, 2));
        t.container = c.container;
        auto text = media_playlist(t);
        if (!c.map_line.empty()) {
            EXPECT_NE(text.find(c.map_line), std::string::npos) << text;
        }
        // Searching for the duration line and the address together proves that the address
        // directly follows its own duration.
        EXPECT_NE(text.find("#EXTINF:2.000,\n" + c.piece_line), std::string::npos) << text;
        // The address the playlist names is the piece's route.
        auto name = c.piece_line.substr(0, c.piece_line.size() - 1);
        auto route = parse_route("5/hls/" + name);
        ASSERT_TRUE(route);
        ASSERT_TRUE(route->is<Route::Piece>());
        EXPECT_EQ(std::get<Route::Piece>(route->kind).index, c.mapped ? 1u : 0u);
    }
}

namespace {

// Every line ffmpeg would read is a tag as written here or one of the player's own names; a quote never
// opens an attribute and no other address is named.
void expect_only_own_lines(const std::string& text) {
    // getline splits only at line feeds, so a carriage return would stay hidden inside a line; it
    // is ruled out for the whole text first.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    static const std::regex own(R"((video|audio)(\.m3u8|/[0-9]+\.(ts|mp4|m4s|webm|aac|mp3)))");
    // Quotes must come in pairs: after the colon, text outside quotes may only alternate with
    // complete quoted values, so a stray quote fails the match.
    static const std::regex tag(R"re(#EXT[-A-Z0-9]*(:[^"]*("[^"]*"[^"]*)*)?)re");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, line.starts_with('#') ? tag : own)) << line;
        auto uri = line.find("URI=\"");
        if (uri != std::string::npos) {
            // Skips the five characters of URI=" and reads up to the closing quote; the value must
            // be one of the player's own names.
            auto value = line.substr(uri + 5, line.find('"', uri + 5) - uri - 5);
            EXPECT_TRUE(std::regex_match(value, own)) << line;
            // Starting just past this URI, a second one on the same line would be an attribute
            // that a value had opened.
            EXPECT_EQ(line.find("URI=", uri + 4), std::string::npos) << line;
        }
    }
}

}  // namespace

// The codecs come from the stream's server and the names and containers from its pieces: a value that
// holds a line break, a quote or an address starts no line or attribute of its own in what the player's
// tools read.
TEST(PlayPlaylists, AValueFromTheStreamStartsNoLineOrAttributeOfItsOwn) {
    const std::string address = "http://127.0.0.1:9/x.m3u8";
    // In order: a line feed, a carriage return, both together, a quote that closes the attribute
    // and opens a URI, and a vertical tab. Each carries the address, so the checker also catches
    // it if it gets through as plain text.
    const std::string hostile[] = {
        "avc1.64001f\n" + address + "\n#",     "avc1.64001f\r" + address + "\r#",
        "avc1.64001f\r\n" + address + "\r\n#", "avc1.64001f\",URI=\"" + address,
        "avc1.64001f\x0b" + address,
    };
    for (const auto& value : hostile) {
        SCOPED_TRACE(::testing::PrintToString(value));
        auto both = std::vector{track("video", 1000, value), track("audio", 1000, "mp4a.40.2")};
        auto text = master_playlist(both);
        expect_only_own_lines(text);
        // Refused like a codec not known: no partial list.
        EXPECT_EQ(text, master_playlist({track("video", 1000, std::nullopt), both[1]}));
        // Now the other way round: the video codec is valid and the audio one is not. This has to
        // follow the comparison above, which still needs the valid audio codec.
        both[1].codec = value;
        both[0].codec = "avc1.64001f";
        expect_only_own_lines(master_playlist(both));
        expect_only_own_lines(master_playlist({track("audio", 1000, value)}));

        // The kind forms the first part of each piece address, so a bad one must be replaced by
        // video or audio for the lines to match.
        auto named = track(value, std::nullopt, std::nullopt, {init(), piece(0, 2)});
        expect_only_own_lines(media_playlist(named));
        auto held = track("video", std::nullopt, std::nullopt, {init(), piece(0, 2)});
        // The container decides the extension, so an unknown value has to fall back to one of the
        // listed extensions.
        held.container = value;
        expect_only_own_lines(media_playlist(held));
    }
    // An address whole is no codec list to leave out, but it is no name of a piece either.
    auto plain = master_playlist({track("video", 1000, address)});
    // With no line break or quote the value stays inside its quotes and is kept as it is. The line
    // checker is not used here, since it refuses any text that holds this address.
    EXPECT_NE(plain.find("CODECS=\"" + address + "\"\nvideo.m3u8\n"), std::string::npos) << plain;
    auto piece_named = track(address, std::nullopt, std::nullopt, {piece(0, 2)});
    expect_only_own_lines(media_playlist(piece_named));
}

// Four pieces of 10 s, where c.ts is named but never written. The files present cover 0 to 20 s
// and 30 to 40 s, and the map piece, which has no path, neither breaks nor adds a range.
TEST(PlayPlaylists, TheShareOnDisk) {
    jorv::tests::Sandbox box;
    auto a = box.write("a.ts", "x"), b = box.write("b.ts", "x"), d = box.write("d.ts", "x");
    auto t = track("video", std::nullopt, std::nullopt,
                   {init(), piece(0, 10, a.string()), piece(10, 10, b.string()),
                    piece(20, 10, (box / "c.ts").string()), piece(30, 10, d.string())});
    // Without a given duration the pieces' own 40 s is the whole, so the ranges are 0 to 20/40 and
    // 30/40 to 1. The neighbours a and b merge into one range.
    auto r = piece_ranges(&t, std::nullopt);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_DOUBLE_EQ(r[0].first, 0);
    EXPECT_DOUBLE_EQ(r[0].second, 0.5);
    EXPECT_DOUBLE_EQ(r[1].first, 0.75);
    EXPECT_DOUBLE_EQ(r[1].second, 1);
    // A given duration replaces that total: the same 20 s out of 80 is 0.25.
    auto given = piece_ranges(&t, 80.0);
    EXPECT_DOUBLE_EQ(given[0].second, 0.25);
    EXPECT_TRUE(piece_ranges(nullptr, 10.0).empty());
    // A track with only a map piece has no playing time to divide by, so the answer is empty, as
    // it is for a null track.
    auto empty = track("video", std::nullopt, std::nullopt, {init()});
    EXPECT_TRUE(piece_ranges(&empty, std::nullopt).empty());
}
