// HLS playlists read into variants, renditions and pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "media/hls.hpp"

using namespace jorv::media;
using jorv::common::url::Url;

namespace {

// Feeds short playlist texts to hls::parse and checks what comes out: a master with variants and
// audio, a media playlist with pieces, or an error with its exact text. The helpers master() and
// media() unwrap the kind a test expects and turn the wrong kind into a test failure, so the tests
// can go straight to the fields. Relative addresses resolve against this base, so a.ts is expected
// in the folder /dir/ of host h. Later tests build playlists at and just past the limit of 500000
// pieces, and the last one throws seeded random text at the reader.
const Url kBase = *jorv::common::url::parse("http://h/dir/list.m3u8");

// A refused text or a media playlist is recorded as a failure and an empty Master is returned,
// because the fatal ASSERT macros need a function that returns void. The calling test runs on with
// that empty value.
hls::Master master(std::string_view text) {
    auto p = hls::parse(text, kBase);
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    // The error case is tested first, since dereferencing an expected that holds an error is
    // undefined.
    if (!p || !std::holds_alternative<hls::Master>(*p)) {
        ADD_FAILURE() << "not a master";
        return {};
    }
    return std::get<hls::Master>(*p);
}

// Works as master() does, for the other alternative of the parse result. After a failure the
// returned playlist has no pieces, which matters to a test that goes on to index them.
hls::Media media(std::string_view text) {
    auto p = hls::parse(text, kBase);
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    if (!p || !std::holds_alternative<hls::Media>(*p)) {
        ADD_FAILURE() << "not a media playlist";
        return {};
    }
    return std::get<hls::Media>(*p);
}

// Flattens the listing order into one vector, variants before audio, so a single comparison checks
// order, numbering and what was dropped. Audio entries carry their name as well, as in
// "a3:Deutsch", to show which line of the playlist got which number.
std::vector<std::string> ids(const hls::Master& m) {
    std::vector<std::string> out;
    for (const auto& v : m.variants) out.push_back(v.id);
    for (const auto& a : m.audio) out.push_back(a.id + ":" + a.name);
    return out;
}

}  // namespace

TEST(Hls, SloppyTextReadsLikeTheCleanForm) {
    const char* clean = "#EXTM3U\n#EXTINF:2.5,\na.ts\n#EXTINF:1,\nb.ts\n#EXT-X-ENDLIST\n";
    // Two byte order marks, a blank line and a line holding one space come before the header. The
    // lines end in CRLF, one segment has a title after the comma, and the last line has no line
    // end at all.
    const char* sloppy =
        "\xEF\xBB\xBF\xEF\xBB\xBF\r\n "
        "\n#EXTM3U\r\n#EXTINF:2.5,title\r\na.ts\r\n\r\n#EXTINF:1,\r\nb.ts\r\n#EXT-X-ENDLIST";
    auto a = media(clean);
    auto b = media(sloppy);
    EXPECT_EQ(a.pieces, b.pieces);
    // 2.5 + 1 is exact in binary floating point, so plain equality is enough here.
    EXPECT_EQ(b.duration, 3.5);
    EXPECT_EQ(b.segments, 2u);
    EXPECT_FALSE(b.live);
    EXPECT_EQ(b.pieces[0].url.href(), "http://h/dir/a.ts");
}

TEST(Hls, RefusedTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "could not parse the playlist: not an HLS playlist (missing #EXTM3U)"},
        {"#EXTM3", "could not parse the playlist: not an HLS playlist (missing #EXTM3U)"},
        {"<MPD/>", "could not parse the playlist: not an HLS playlist (missing #EXTM3U)"},
        {"#EXTM3U\n#EXTINF:abc,\na.ts\n",
         "could not parse the playlist: HLS: line 2: EXTINF duration is not a number: abc"},
        {"#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x1\nv.m3u8\n",
         "could not parse the playlist: HLS: line 2: EXT-X-STREAM-INF without BANDWIDTH"},
        {"#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:12@x\na.ts\n",
         "could not parse the playlist: HLS: line 3: bad byte range: 12@x"},
        {"#EXTM3U\n#EXTINF:1,\nhttp://[::1/a.ts\n",
         "could not parse the playlist: bad URL \"http://[::1/a.ts\": invalid IPv6 address"},
    };
    for (const auto& c : cases) {
        auto p = hls::parse(c.text, kBase);
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error().display(), c.error) << c.text;
        EXPECT_EQ(p.error().kind(), MediaError::Kind::Parse);
    }
    // The diagnostic is cut at 300 characters, counted as characters.
    std::string long_value = "#EXTM3U\n#EXTINF:";
    // This character takes two bytes in UTF-8, so a cut counted in bytes would give a different
    // length from one counted in characters. 400 of them push the message well past the limit.
    for (int i = 0; i < 400; ++i) long_value += "\u00e9";
    long_value += ",\na.ts\n";
    auto p = hls::parse(long_value, kBase);
    ASSERT_FALSE(p);
    std::size_t chars = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once:
    // for C3 A9 the first byte masks to C0 and counts, the second masks to 80 and does not.
    for (unsigned char c : p.error().detail()) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 300u);
    // The prefix is part of the 300 characters, so the cut falls in the quoted value and the line
    // number survives.
    EXPECT_TRUE(p.error().detail().starts_with("HLS: line 2: "));
}

TEST(Hls, MasterVariantsOrderAndNumbers) {
    // Expected order: larger pictures first, then higher bandwidth, with streams of unknown size
    // at the end. v3 and v0 are both 720 high and 3000000 beats 2000000. v1 has the highest
    // bandwidth of the list but no resolution, so it comes after v4, whose height is read as 2.
    auto m = master(R"(#EXTM3U
#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI="iframe.m3u8",CODECS="avc1.4d401f",AUDIO="x"
#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,CODECS="avc1.4d401f,mp4a.40.2"
720a.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=5000000
big.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360
http://[::1/bad.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720
720b.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=0,AVERAGE-BANDWIDTH=800000,RESOLUTION=4294967297x4294967298
avg.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=0
none.m3u8
)");
    // The I-frame stream takes no number; the unresolvable one keeps its number (v2), leaving a gap.
    EXPECT_EQ(ids(m), (std::vector<std::string>{"v3", "v0", "v4", "v1", "v5"}));
    // Index 1 is v0. Its label names the video codec alone, while the codecs field keeps the whole
    // list from the playlist.
    auto v720 = m.variants[1].to_variant();
    EXPECT_EQ(v720.label, "720p \u00b7 2.0 Mbps \u00b7 avc1.4d401f");
    EXPECT_EQ(v720.codecs, "avc1.4d401f,mp4a.40.2");
    // BANDWIDTH=0 counts as unknown, so AVERAGE-BANDWIDTH takes its place.
    EXPECT_EQ(m.variants[2].bandwidth, 800000u);
    // 4294967297 is 2^32 + 1, which leaves 1; the height is 2^32 + 2 and leaves 2.
    EXPECT_EQ(m.variants[2].width, 1u);  // cut to 32 bits
    EXPECT_EQ(m.variants[2].height, 2u);
    EXPECT_EQ(m.variants[2].to_variant().bandwidth, 800000u);
    // v5 has neither a usable bandwidth nor a size. The zero becomes an absent value for display,
    // and with nothing to build a label from the text is "Default".
    EXPECT_EQ(m.variants[4].to_variant().bandwidth, std::nullopt);
    EXPECT_EQ(m.variants[4].to_variant().label, "Default");
    EXPECT_FALSE(m.encrypted);

    // I-frame streams are not offered as variants, yet their tag is enough to make the text a
    // master.
    auto iframes_only = master("#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"i.m3u8\"\n");
    EXPECT_TRUE(iframes_only.variants.empty());
}

TEST(Hls, MasterAudioRenditions) {
    // Numbers follow the AUDIO lines: Other is a0, Plain a1, Auto a2, Deutsch a3. Again resolves
    // to the same address as Plain and is dropped, and Inside has no URI, so there is nothing
    // separate to fetch. Subtitles and captions are not listed. Other is marked DEFAULT but still
    // comes last, because the leading variants use the group "main".
    auto m = master(R"(#EXTM3U
#EXT-X-SESSION-KEY:METHOD=NONE
#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI="k"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="other",NAME="Other",DEFAULT=YES,AUTOSELECT=YES,URI="o.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="main",NAME="Plain",URI="p.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="main",NAME="Auto",AUTOSELECT=YES,URI="a.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="main",NAME="Deutsch",LANGUAGE="de",DEFAULT=YES,URI="d.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="main",NAME="Again",URI="http://h/dir/p.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="main",NAME="Inside"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="s",NAME="Subs",URI="s.m3u8"
#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID="c",NAME="CC",INSTREAM-ID="CC1"
#EXT-X-STREAM-INF:BANDWIDTH=100,AUDIO="main",CODECS="avc1.4d401f"
low.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=200,AUDIO="main",CODECS="avc1.4d401f,ec-3"
high.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=50,AUDIO="other",CODECS="mp4a.40.5,avc1.4d401f"
o.m3u8
)");
    // The first session key has METHOD=NONE; the second one sets the flag.
    EXPECT_TRUE(m.encrypted);
    // The first variant's group first, then default, then autoselect; the repeated address is dropped.
    EXPECT_EQ(ids(m),
              (std::vector<std::string>{"v1", "v0", "v2", "a3:Deutsch", "a2:Auto", "a1:Plain", "a0:Other"}));
    // A rendition takes its codec from the variants that name its group. For "main" the first such
    // variant lists no audio codec, so ec-3 comes from the second.
    EXPECT_EQ(m.audio[0].codec, "ec-3");
    EXPECT_EQ(m.audio[0].to_variant().label, "Deutsch (de) \u00b7 E-AC-3");
    // Here the audio codec stands before the video codec in CODECS, so it has to be recognised by
    // what it is and not by its place in the list.
    EXPECT_EQ(m.audio[3].codec, "mp4a.40.5");
    EXPECT_EQ(m.audio[3].to_variant().codecs, "mp4a.40.5");
    EXPECT_EQ(m.audio[3].to_variant().bandwidth, std::nullopt);
}

TEST(Hls, ByteRangesMapsAndKeys) {
    // Five segments and two init pieces are expected. The second EXT-X-MAP repeats the first and
    // adds nothing; the third changes the range and does. One segment has its byte range before
    // EXTINF and the others after it, and both orders count.
    auto m = media(R"(#EXTM3U
#EXT-X-MAP:URI="init.mp4",BYTERANGE="500@0"
#EXTINF:4,
#EXT-X-BYTERANGE:1000@0
all.mp4
#EXT-X-MAP:URI="init.mp4",BYTERANGE="500@0"
#EXTINF:4,
#EXT-X-BYTERANGE:500
all.mp4
#EXT-X-KEY:METHOD=NONE
#EXT-X-BYTERANGE:500
#EXTINF:4,
other.mp4
#EXT-X-MAP:URI="init.mp4",BYTERANGE="600@0"
#EXT-X-KEY:METHOD=AES-128,URI="k"
#EXT-X-BYTERANGE:0@7
#EXTINF:4,
other.mp4
#EXTINF:4,
plain.mp4
#EXT-X-ENDLIST
)");
    ASSERT_EQ(m.pieces.size(), 7u);
    // Ranges are compared as optionals, so a piece without one can be checked against nullopt.
    // Both ends are inclusive: 1000@0 becomes 0 to 999.
    auto range = [&](std::size_t i) { return m.pieces[i].range; };
    EXPECT_TRUE(m.pieces[0].init);
    EXPECT_EQ(range(0), (ByteRange{0, 499}));
    EXPECT_EQ(range(1), (ByteRange{0, 999}));
    EXPECT_EQ(range(2), (ByteRange{1000, 1499}));  // continues on the same address
    EXPECT_EQ(range(3), (ByteRange{0, 499}));      // another address starts at 0
    EXPECT_TRUE(m.pieces[4].init);                 // the changed map range is a second init piece
    EXPECT_EQ(range(4), (ByteRange{0, 599}));
    EXPECT_EQ(range(5), (ByteRange{7, 7}));  // a length of 0 covers its first byte
    EXPECT_EQ(range(6), std::nullopt);
    // Init pieces carry no play time and are not counted as segments: 7 pieces, 5 segments, 5 * 4
    // = 20 seconds.
    EXPECT_EQ(m.pieces[0].duration, std::nullopt);
    EXPECT_EQ(m.pieces[1].duration, 4.0);
    EXPECT_EQ(m.segments, 5u);
    EXPECT_EQ(m.duration, 20.0);
    // The METHOD=NONE key in the middle does not set the flag; the AES-128 key after it does.
    EXPECT_TRUE(m.encrypted);
    EXPECT_EQ(m.container, Container::Mp4);

    auto none = media("#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\na.aac\n");
    EXPECT_FALSE(none.encrypted);
    // Without EXT-X-ENDLIST the playlist counts as live.
    EXPECT_TRUE(none.live);
    EXPECT_EQ(none.container, Container::Adts);
    // With no segment to judge by, the container falls back to Ts.
    EXPECT_EQ(media("#EXTM3U\n#EXT-X-ENDLIST\n").container, Container::Ts);
    // A key before the first segment marks the stream even when a later key clears it.
    EXPECT_TRUE(media("#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\na.ts\n"
                      "#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nb.ts\n")
                    .encrypted);
    // Durations are read in single precision.
    EXPECT_EQ(media("#EXTM3U\n#EXTINF:0.1,\na.ts\n").duration, static_cast<double>(0.1f));
}

TEST(Hls, RangesPast64BitsAreRefused) {
    // The first two overflow in their own last byte, start + length - 1: 2 bytes from 2^64 - 1 end
    // one past the largest value. In the third, 10 bytes from ...606 end exactly at ...615 and
    // fit, but the next range gives no offset and would have to start at 2^64.
    const char* cases[] = {
        "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:2@18446744073709551615\na.ts\n",
        "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"10@18446744073709551610\"\n#EXTINF:1,\na.ts\n",
        ("#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:10@18446744073709551606\na.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:"
         "10\na.ts\n"),
    };
    for (const char* text : cases) {
        auto p = hls::parse(text, kBase);
        ASSERT_FALSE(p) << text;
        EXPECT_TRUE(p.error().detail().starts_with("HLS: ")) << p.error().detail();
    }
    // One byte at the highest offset still fits, so the check must work on the last byte and not
    // on the offset after it.
    auto edge = media("#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:1@18446744073709551615\na.ts\n");
    EXPECT_EQ(edge.pieces[0].range, (ByteRange{UINT64_MAX, UINT64_MAX}));
}

namespace {

// The map adds one init piece, so the piece count is segments + 1 with it and segments without it.
std::string playlist(std::size_t segments, bool map) {
    std::string text = "#EXTM3U\n";
    if (map) text += "#EXT-X-MAP:URI=\"init.mp4\"\n";
    for (std::size_t i = 0; i < segments; ++i) text += "#EXTINF:1,\ns" + std::to_string(i) + ".m4s\n";
    return text + "#EXT-X-ENDLIST\n";
}

}  // namespace

// A playlist makes at most as many pieces as a DASH manifest may, initialisation pieces included.
TEST(Hls, PieceBudget) {
    const std::string kTooMany =
        "could not parse the playlist: too many segments in the playlist (more than 500000)";
    // The limit itself is allowed: 500000 segments alone, or 499999 plus the init piece.
    auto full = media(playlist(500000, false));
    ASSERT_EQ(full.pieces.size(), 500000u);
    EXPECT_EQ(full.pieces.back().url.href(), "http://h/dir/s499999.m4s");
    EXPECT_EQ(media(playlist(499999, true)).pieces.size(), 500000u);
    // One piece too many, reached once through segments and once through the init piece.
    for (auto [segments, map] : {std::pair{500001, false}, std::pair{500000, true}}) {
        auto p = hls::parse(playlist(segments, map), kBase);
        ASSERT_FALSE(p) << segments;
        EXPECT_EQ(p.error().display(), kTooMany) << segments;
    }
    // A grammar error after the budget ran out is still the one told.
    auto broken = hls::parse(playlist(500001, false) + "#EXTINF:x,\n", kBase);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().display().find("HLS: line"), std::string::npos);
}

// Pieces keep their address whole however their addresses share folders, hosts and queries.
TEST(Hls, PieceAddressesSurviveSharing) {
    // Mixes relative, root-relative and absolute forms, with the same folder on another host and
    // port, and one address with no path at all, which reads back with "/" as its path.
    auto m = media(
        "#EXTM3U\n#EXTINF:1,\na.ts\n#EXTINF:1,\na.ts?x=1#f\n#EXTINF:1,\nsub/b.ts\n#EXTINF:1,\n"
        "http://other:81/dir/c.ts\n#EXTINF:1,\n/d.ts\n#EXTINF:1,\nhttp://h/dir/e.ts\n#EXTINF:1,\n"
        "https://x/\n#EXTINF:1,\nhttp://h\n#EXT-X-ENDLIST\n");
    const std::vector<std::string> hrefs{"http://h/dir/a.ts",
                                         "http://h/dir/a.ts?x=1#f",
                                         "http://h/dir/sub/b.ts",
                                         "http://other:81/dir/c.ts",
                                         "http://h/d.ts",
                                         "http://h/dir/e.ts",
                                         "https://x/",
                                         "http://h/"};
    ASSERT_EQ(m.pieces.size(), hrefs.size());
    for (std::size_t i = 0; i < hrefs.size(); ++i) {
        const auto& url = m.pieces[i].url;
        // Parsed on its own, independent of the playlist, as the reference for each accessor.
        auto whole = *jorv::common::url::parse(hrefs[i]);
        EXPECT_EQ(url.href(), hrefs[i]);
        EXPECT_EQ(url.pathname(), whole.pathname()) << hrefs[i];
        EXPECT_EQ(url.hostname(), whole.hostname()) << hrefs[i];
        EXPECT_EQ(url.url(), whole) << hrefs[i];
        // Equality goes by the address: a PieceUrl built alone equals one that came out of a
        // playlist.
        EXPECT_EQ(url, PieceUrl(whole)) << hrefs[i];
    }
    // The same path with another query and fragment is a different address, and so is another file
    // in the same folder.
    EXPECT_FALSE(m.pieces[0].url == m.pieces[1].url);
    EXPECT_FALSE(m.pieces[0].url == m.pieces[5].url);
}

// A playlist at the piece budget whose pieces alternate between two long folders: each piece keeps its
// address as an index into the playlist's table, which holds each folder once, so that the whole playlist
// is tens of megabytes and no piece pays for its folder.
TEST(Hls, APlaylistAtTheBudgetKeepsEachFolderOnce) {
    const std::string folders[] = {"http://cdn.test/" + std::string(200, 'a') + "/",
                                   "http://cdn.test/" + std::string(200, 'b') + "/"};
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    // Alternating folders mean that no piece shares its folder with the one before it, so
    // comparing with the previous piece alone would not save anything.
    for (std::uint64_t i = 0; i < kPieceBudget; ++i)
        text += "#EXTINF:2,\n" + folders[i % 2] + "s" + std::to_string(i) + ".ts\n";
    auto m = media(text + "#EXT-X-ENDLIST\n");
    ASSERT_EQ(m.pieces.size(), kPieceBudget);
    // Even numbers lie in the first folder and odd ones in the second; the samples cover both ends
    // and the middle.
    for (std::uint64_t i : {0u, 1u, 250'001u, 499'999u}) {
        EXPECT_EQ(m.pieces[i].url.href(), folders[i % 2] + "s" + std::to_string(i) + ".ts");
        EXPECT_EQ(m.pieces[i].url.hostname(), "cdn.test");
    }
    EXPECT_EQ(m.pieces[7].url, PieceUrl(*jorv::common::url::parse(folders[1] + "s7.ts")));
    // 192 bytes a piece make 96 MB in all. A folder is 217 characters long, so a copy of it in
    // each piece would already break this bound.
    EXPECT_LE(held_bytes(m.pieces), kPieceBudget * 192);
}

namespace {

// The generative fuzz of the playlist reader: lines of every kind, some with a byte changed, cut short
// anywhere. No playlist may break the piece budget or hand out an address that does not read back as
// itself. Seeded, so a failure repeats; JORV_FUZZ_RUNS runs longer.
TEST(HlsFuzz, MutatedPlaylistsKeepTheBudgetAndWholeAddresses) {
    const auto base = *jorv::common::url::parse("http://h/dir/list.m3u8?t=1");
    // Valid tags, several address forms, stray bytes and odd values are mixed, so that random
    // sequences hit tags out of order, repeated or with nothing following.
    const std::vector<std::string> lines{"#EXTM3U",
                                         "#EXTINF:1,",
                                         "#EXTINF:0.5,t",
                                         "a.ts",
                                         "sub/b.m4s?x=1",
                                         "http://other:81/c.ts",
                                         "/d.ts",
                                         "../e.ts",
                                         "#EXT-X-BYTERANGE:100@0",
                                         "#EXT-X-BYTERANGE:50",
                                         "#EXT-X-BYTERANGE:18446744073709551615@18446744073709551615",
                                         "#EXT-X-MAP:URI=\"init.mp4\"",
                                         "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10@5\"",
                                         "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"",
                                         "#EXT-X-KEY:METHOD=NONE",
                                         "#EXT-X-ENDLIST",
                                         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"n\",URI=\"au.m3u8\"",
                                         "",
                                         "\r",
                                         "\xef\xbb\xbf",
                                         "http://[::1]:0/x",
                                         "data:x",
                                         "#",
                                         "a b.ts#frag"};
    const char* env = std::getenv("JORV_FUZZ_RUNS");
    const int runs = env ? std::atoi(env) : 20000;
    // The numbers are taken straight from the engine with %, whose sequence the standard fixes,
    // and not through a distribution, whose results may differ between libraries.
    std::mt19937_64 random(61);
    for (int run = 0; run < runs; ++run) {
        // One text in eight starts without the header, which mostly exercises the refusal.
        std::string text = random() % 8 ? "#EXTM3U\n" : "";
        const int n = static_cast<int>(random() % 200);
        for (int i = 0; i < n; ++i) {
            auto line = lines[random() % lines.size()];
            // About one line in 200 gets a byte overwritten. The change is made to a copy, so the
            // table stays intact for later runs.
            if (random() % 200 == 0 && !line.empty())
                line[random() % line.size()] = static_cast<char>(random());
            text += line + (random() % 10 ? "\n" : "\r\n");
        }
        // A quarter of the texts are cut. The + 1 allows the full length as well and keeps the
        // divisor above zero when the text is empty.
        if (random() % 4 == 0) text.resize(random() % (text.size() + 1));
        auto parsed = hls::parse(text, base);
        // A refusal is a valid outcome, and so is a master; the checks below concern media
        // playlists.
        if (!parsed) continue;
        const auto* media = std::get_if<hls::Media>(&*parsed);
        if (!media) continue;
        ASSERT_LE(media->pieces.size(), kPieceBudget) << "run " << run;
        for (const auto& piece : media->pieces) {
            auto href = piece.url.href();
            auto again = jorv::common::url::parse(href);
            ASSERT_TRUE(again) << "run " << run << ": " << href;
            // Parsing the printed address and printing it again must change nothing, and its parts
            // must match those the piece itself reports.
            EXPECT_EQ(again->href(), href) << "run " << run;
            EXPECT_EQ(again->pathname(), piece.url.pathname()) << "run " << run;
            EXPECT_EQ(again->hostname(), piece.url.hostname()) << "run " << run;
        }
    }
}

}  // namespace
