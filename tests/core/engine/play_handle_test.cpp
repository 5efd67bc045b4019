// The play handle of a media download and the segment index reader it cuts growing MP4 files with.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/engine/play.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::core {
namespace {

namespace fs = std::filesystem;

using Folder = tests::Sandbox;

// ISO boxes by hand, big-endian.
struct Bytes {
    // Each appender writes here and returns the object itself, so calls chain and a trailing .s
    // copies out the finished bytes.
    std::string s;
    Bytes& u8(std::uint8_t v) {
        s.push_back(static_cast<char>(v));
        return *this;
    }
    // The high half goes first, and the wider writers are built on the narrower ones, so this
    // order alone makes them all big-endian: u16(0x1234) appends 0x12, then 0x34.
    Bytes& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xff); }
    Bytes& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    Bytes& u64(std::uint64_t v) {
        return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
    }
    Bytes& text(std::string_view t) {
        s += t;
        return *this;
    }
    // The size field counts its own four bytes and the four of the type, hence the 8: a box with
    // the body "isom" is 12 bytes long. The type must be exactly four characters or the size no
    // longer matches.
    Bytes& box(std::string_view type, const std::string& body) {
        return u32(static_cast<std::uint32_t>(8 + body.size())).text(type).text(body);
    }
};

// Builds the body of a version 0 index, without its box header: 24 fixed bytes, then 12 for each
// reference. Version 0 stores the time and the first offset in 32 bits each. Setting the top bit
// of a size in refs turns that entry into a reference to another index, which a case below relies
// on.
std::string sidx_v0(std::uint32_t timescale, std::uint32_t first_offset, std::vector<std::uint32_t> refs,
                    std::vector<std::uint32_t> durations) {
    Bytes b;
    b.u8(0)
        .u8(0)
        .u16(0)
        .u32(1)
        .u32(timescale)
        .u32(0)
        .u32(first_offset)
        .u16(0)
        .u16(static_cast<std::uint16_t>(refs.size()));
    // The loop runs over refs alone, so durations must have at least as many entries.
    for (std::size_t i = 0; i < refs.size(); ++i) b.u32(refs[i]).u32(durations[i]).u32(0x90000000);
    return b.s;
}

std::optional<FragmentIndex> parse(const std::string& s) {
    return parse_fragment_index(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(FragmentIndex, ReadsAVersionZeroIndexAfterTheMovie) {
    auto sidx = sidx_v0(1000, 100, {5000, 7000}, {2000, 4000});
    auto file = Bytes().box("ftyp", "isom").box("moov", std::string(40, '\0')).box("sidx", sidx).s;
    auto index = parse(file);
    ASSERT_TRUE(index);
    // Offsets in the index count from the first byte after its own box. Here that box is the last
    // one, so the file's size is that point.
    std::uint64_t sidx_end = file.size();
    // The header ends with the movie box, not with the index: 12 bytes of ftyp plus 48 of moov
    // give 60.
    EXPECT_EQ(index->header_end, 8u + 4 + 8 + 40);
    ASSERT_EQ(index->fragments.size(), 2u);
    EXPECT_EQ(index->fragments[0], (FragmentIndex::Fragment{sidx_end + 100, 5000, 2.0}));
    // Only the first fragment's place is stored as an offset; each later one starts where the
    // previous ends. Its duration is 4000 ticks at 1000 per second, so 4 seconds.
    EXPECT_EQ(index->fragments[1], (FragmentIndex::Fragment{sidx_end + 100 + 5000, 7000, 4.0}));
}

TEST(FragmentIndex, RefusesWhatIsNoUsableIndex) {
    // These two are well formed, so a case that uses them can only be refused for what it puts
    // around them.
    auto moov = Bytes().box("moov", std::string(16, '\0')).s;
    auto good_sidx = Bytes().box("sidx", sidx_v0(1000, 0, {10}, {1000})).s;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"media before any index", Bytes().box("ftyp", "isom").box("mdat", "data").s + good_sidx},
        {"an index before the movie", Bytes().box("ftyp", "isom").s + good_sidx + moov},
        {"a reference to another index",
         moov + Bytes().box("sidx", sidx_v0(1000, 0, {0x80000010}, {1000})).s},
        {"a zero timescale", moov + Bytes().box("sidx", sidx_v0(0, 0, {10}, {1000})).s},
        {"no references", moov + Bytes().box("sidx", sidx_v0(1000, 0, {}, {})).s},
        {"a 64-bit size of zero", Bytes().u32(1).text("ftyp").u64(0).s + moov + good_sidx},
        {"a box size of zero", Bytes().u32(0).text("ftyp").s + moov + good_sidx},
        {"no index at all", Bytes().box("ftyp", "isom").s + moov},
        {"nothing", ""},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes)) << c.what;
}

TEST(FragmentIndex, AHeadCutAnywhereIsNoIndexNeverAWrongOne) {
    auto file = Bytes()
                    .box("ftyp", "isom")
                    .box("moov", std::string(40, '\0'))
                    .box("sidx", sidx_v0(1000, 0, {5000, 7000, 9000}, {2000, 4000, 1000}))
                    .s;
    // The uncut file has to parse first, or the loop below would also pass on a file that is
    // refused for another reason.
    ASSERT_TRUE(parse(file));
    // The file is 128 bytes, so lengths 0 to 127 are tried. Cuts inside the last reference matter
    // most: two whole fragments are readable there, yet returning just those would be a wrong
    // index.
    for (std::size_t n = 0; n < file.size(); ++n) EXPECT_FALSE(parse(file.substr(0, n))) << n;
}

// Checks the reader against a real muxer instead of the hand-made boxes, so it needs an ffmpeg
// with libx264 on the path. A key frame at least every 25 frames at 25 frames a second gives the
// six seconds several fragments.
TEST(FragmentIndex, MatchesTheFragmentsFfmpegWrote) {
    Folder dir;
    auto out = dir.path() / "f.mp4";
    auto cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=duration=6:size=160x120:rate=25 "
        "-c:v libx264 -g 25 -movflags +dash+global_sidx -f mp4 '" +
        out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto file = tests::read_file(out);
    // The file's own top-level boxes: each fragment is a moof and its mdat.
    std::vector<std::uint64_t> moofs;
    std::uint64_t moov_end = 0;
    // The condition guarantees that the eight bytes of size and type can be read.
    for (std::uint64_t at = 0; at + 8 <= file.size();) {
        // Each byte is made unsigned before it is widened; a plain char of 0x80 or more could
        // otherwise be negative and spoil the sum.
        std::uint64_t size = (std::uint8_t(file[at]) << 24) | (std::uint8_t(file[at + 1]) << 16) |
                             (std::uint8_t(file[at + 2]) << 8) | std::uint8_t(file[at + 3]);
        auto type = file.substr(at + 4, 4);
        if (type == "moof") moofs.push_back(at);
        if (type == "moov") moov_end = at + size;
        if (type == "mfra") moofs.push_back(at);  // ends the last fragment
        at += size;
    }
    // The last entry only marks an end, so three entries mean at least two fragments to compare.
    ASSERT_GE(moofs.size(), 3u);
    // Only the leading kIndexHead bytes are handed over, so the whole index has to fit in them.
    auto index = parse(file.substr(0, std::min<std::size_t>(file.size(), PlayHandle::kIndexHead)));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->header_end, moov_end);
    ASSERT_EQ(index->fragments.size(), moofs.size() - 1);
    double total = 0;
    for (std::size_t i = 0; i + 1 < moofs.size(); ++i) {
        EXPECT_EQ(index->fragments[i].offset, moofs[i]) << i;
        // The distance to the next entry covers the moof together with its mdat.
        EXPECT_EQ(index->fragments[i].size, moofs[i + 1] - moofs[i]) << i;
        total += index->fragments[i].duration;
    }
    EXPECT_NEAR(total, 6.0, 0.05);
}

// For a single format the flag decides: 22 becomes audio with it and 251 video without it. A pair
// gives one audio and one video part, and three formats all come out as video.
TEST(PlayHandle, GrowingPartsTakeTheirKindFromTheFormatText) {
    struct Case {
        const char* formats;
        bool audio_only;
        std::vector<std::pair<std::string, std::string>> parts;
    } cases[] = {
        {"140+137", false, {{"140", "audio"}, {"137", "video"}}},
        {"22", true, {{"22", "audio"}}},
        {"251", false, {{"251", "video"}}},
        {"1+2+3", false, {{"1", "video"}, {"2", "video"}, {"3", "video"}}},
    };
    for (const auto& c : cases) {
        PlayHandle h;
        h.set_growing(c.formats, c.audio_only, "/x", "clip");
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& p : h.growing()) got.emplace_back(p.format_id, p.kind);
        EXPECT_EQ(got, c.parts) << c.formats;
    }
}

TEST(PlayHandle, UpdatesKeepTotalsAndFinishedMarks) {
    PlayHandle h;
    h.set_growing("140+137", false, "/x", "clip");
    // An id that is not among the parts is ignored, even with a total and a finished mark.
    h.update_growing("999", 5, true);
    EXPECT_EQ(h.growing()[0], (GrowingPart{"140", "audio", std::nullopt, false}));
    h.update_growing("140", 1000, false);
    h.update_growing("140", std::nullopt, true);
    // Neither a missing total nor a false mark takes anything back, so 1000 and finished both
    // survive.
    h.update_growing("140", std::nullopt, false);
    EXPECT_EQ(h.growing()[0], (GrowingPart{"140", "audio", 1000, true}));
}

TEST(PlayHandle, GrowingViewPicksThePartsOwnFile) {
    Folder dir;
    PlayHandle h;
    h.set_growing("140+137", false, dir.path(), "clip");
    for (auto name :
         {"clip.f137.mp4.part", "clip.f137.mp4.part-Frag3", "clip.f137.mp4.ytdl", "clip.f140.m4a.part"})
        dir.write(name, "x");
    // The fragment and .ytdl files share the same prefix but must not be chosen.
    EXPECT_EQ(h.growing_view("video")->path, dir.path() / "clip.f137.mp4.part");
    EXPECT_EQ(h.growing_view("audio")->path, dir.path() / "clip.f140.m4a.part");
    // The .part file is still there, so the finished name has to win over it.
    dir.write("clip.f137.mp4", "x");
    EXPECT_EQ(h.growing_view("video")->path, dir.path() / "clip.f137.mp4");

    PlayHandle one;
    Folder empty;
    one.set_growing("22", false, empty.path(), "clip");
    EXPECT_FALSE(one.growing_view("video"));
    // No such file is written here: the view takes the output path as given and reports it
    // finished without any update_growing call.
    one.set_output(empty.path() / "clip.mp4");
    auto view = one.growing_view("video");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->path, empty.path() / "clip.mp4");
    EXPECT_TRUE(view->finished);
}

TEST(PlayHandle, GrowingFilesBecomePiecesOnceTheirIndexArrived) {
    Folder dir;
    PlayHandle h;
    EXPECT_EQ(h.growing_as_pieces().error(), NoPieces::NotYet);
    h.set_growing("137", false, dir.path(), "clip");
    EXPECT_EQ(h.growing_as_pieces().error(), NoPieces::NotYet);
    auto head = Bytes().box("ftyp", "isom").box("moov", std::string(40, '\0')).s;
    dir.write("clip.mp4.part", head);
    EXPECT_EQ(h.growing_as_pieces().error(), NoPieces::NotYet) << "the index may still come";
    auto full = head + Bytes().box("sidx", sidx_v0(1000, 0, {5000, 7000}, {2000, 4000})).s;
    // Only the index has arrived; the fragments it names lie beyond the end of the file, and the
    // pieces are given all the same.
    dir.write("clip.mp4.part", full);
    auto tracks = h.growing_as_pieces();
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 1u);
    const auto& pieces = (*tracks)[0].pieces;
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (PlayPiece{PlayPiece::Range{0, head.size()}, "", -1, 0, true}));
    // The first offset is 0, so media begins right after the index, at byte 116. Start times are
    // running sums of the durations: 0 for this piece, 2 for the next.
    EXPECT_EQ(pieces[1], (PlayPiece{PlayPiece::Range{full.size(), 5000}, "", 0, 2, false}));
    EXPECT_EQ(pieces[2], (PlayPiece{PlayPiece::Range{full.size() + 5000, 7000}, "", 2, 4, false}));

    dir.write("clip.mp4.part", head);
    // The same bytes gave NotYet while the part was growing; the finished mark is what turns the
    // answer into NoIndex. The pieces found earlier must not be reused either.
    h.update_growing("137", std::nullopt, true);
    EXPECT_EQ(h.growing_as_pieces().error(), NoPieces::NoIndex)
        << "a finished file without an index has none";
}

TEST(PlayHandle, TidyPartsMovesFilesToTheWorkFolderOnlyWhileAPlayerIsOpen) {
    for (bool open : {false, true}) {
        Folder dir, work;
        PlayHandle h;
        h.set_growing("140+137", false, dir.path(), "clip");
        h.player_open = open;
        auto output = dir.write("clip.mp4", "x");
        dir.write("clip.f137.mp4", "x");
        dir.write("clip.f140.m4a", "x");
        dir.write("other.f140.m4a", "x");
        h.tidy_parts(output, work.path(), "clip");
        EXPECT_TRUE(fs::exists(output));
        EXPECT_TRUE(fs::exists(dir.path() / "other.f140.m4a"));
        // The parts leave the download folder in both passes; the open flag only decides whether
        // they turn up in the work folder or are gone.
        EXPECT_FALSE(fs::exists(dir.path() / "clip.f137.mp4"));
        EXPECT_EQ(fs::exists(work.path() / "clip.f137.mp4"), open);
        EXPECT_EQ(fs::exists(work.path() / "clip.f140.m4a"), open);
    }
}

TEST(PlayHandle, WantWakesTheEngineOncePerChangeAndKeepsAnEarlyWakeUp) {
    PlayHandle h;
    int wakes = 0;
    h.want(12.0);  // before the engine listens: kept
    h.set_waker([&] { ++wakes; });
    EXPECT_EQ(wakes, 1);
    h.want(12.0);
    EXPECT_EQ(wakes, 1);
    h.want(30.0);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(h.wanted(), 30.0);
    // An empty function takes the waker off, so the next change leaves the count at 2.
    h.set_waker({});
    h.want(40.0);
    EXPECT_EQ(wakes, 2);
}

TEST(PlayHandle, LeftBehindIsTakenOnce) {
    PlayHandle h;
    h.left_behind("/a");
    h.left_behind("/b");
    // The second path replaced the first, and taking it empties the slot.
    EXPECT_EQ(h.take_left_behind(), fs::path("/b"));
    EXPECT_FALSE(h.take_left_behind());
}

TEST(PlayHandle, StreamAndDurationAreStored) {
    PlayHandle h;
    EXPECT_FALSE(h.duration());
    EXPECT_FALSE(h.failed());
    h.set_stream({PlayTrack{"video", 800000, "avc1.64001f", {}, {}}}, 60.0);
    // A missing duration leaves the earlier 60 seconds in place.
    h.set_stream(h.tracks(), std::nullopt);
    EXPECT_EQ(h.duration(), 60.0);
    ASSERT_EQ(h.tracks().size(), 1u);
    EXPECT_EQ(h.tracks()[0].codec, "avc1.64001f");
    h.set_failed();
    EXPECT_TRUE(h.failed());
}

}  // namespace
}  // namespace jorv::core
