/*
 * Turns request paths, Range values, file names and the first bytes of an MP4 into typed answers,
 * and checks each translation against a table. The helpers at the top work in both directions:
 * show() flattens a parsed route to text so that one string comparison covers its kind and fields,
 * while box() and box64() build MP4 headers from sizes. Nothing here opens a socket or starts a
 * manager. The last test reads a small file in a sandbox, and the other cases work on values in
 * memory, so they do not depend on order.
 */
#include "core/play/routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/servers/launchers.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core::play;

namespace {

// A route as text, for comparing whole tables: "id kind [track] [number]", or "none".
std::string show(const std::optional<Route>& r) {
    // A refused path prints as "none", so refusals sit in the same table as matches.
    if (!r) return "none";
    auto id = std::to_string(r->id);
    // The lambda's return type is spelled out because its branches return different expressions.
    // An alternative added to Route's variant needs a branch of its own here.
    return std::visit(
        [&](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Route::File>) return id + " file";
            if constexpr (std::is_same_v<K, Route::Track>) return id + " track " + k.track;
            if constexpr (std::is_same_v<K, Route::Master>) return id + " master";
            if constexpr (std::is_same_v<K, Route::Playlist>) return id + " playlist " + k.track;
            if constexpr (std::is_same_v<K, Route::Piece>)
                return id + " piece " + k.track + " " + std::to_string(k.index);
            if constexpr (std::is_same_v<K, Route::Remux>) return id + " remux " + std::to_string(k.run);
        },
        r->kind);
}

// Copies whole strings by length, so the zero bytes inside box headers survive.
std::vector<unsigned char> bytes_of(std::initializer_list<std::string> parts) {
    std::vector<unsigned char> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A box header: 32-bit size and type.
std::string box(std::uint32_t size, std::string_view type) {
    std::string h(4, '\0');
    // Writes the size with its high byte first, as MP4 has it: 1000 becomes 00 00 03 E8. The size
    // counts these 8 header bytes too.
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(size >> (24 - 8 * i));
    return h + std::string(type);
}

std::string box64(std::uint64_t size, std::string_view type) {
    // A 32-bit size of 1 says that the real size follows the type in 8 bytes, which makes this
    // header 16 bytes long.
    std::string h = box(1, type);
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>(size >> (56 - 8 * i)));
    return h;
}

}  // namespace

// Leading slashes are dropped but an empty part further in is not. A plus sign before a number
// passes and a minus does not. 18446744073709551616 is 2^64, one more than an id can hold.
// Whatever follows "file/" is ignored, and a piece's extension must be there after the dot, in
// letters and digits, but does not change the route.
TEST(PlayRoutes, TheGrammar) {
    struct Case {
        std::string path, want;
    } cases[] = {
        {"/12/file", "12 file"},
        {"12/file/My%20Film.mp4", "12 file"},
        {"12/file/anything/else", "12 file"},
        {"///12/file", "12 file"},
        {"//12//file", "none"},
        {"12", "none"},
        {"x/file", "none"},
        {"+12/file", "12 file"},
        {"-12/file", "none"},
        {"18446744073709551616/file", "none"},
        {"12/hls/master.m3u8", "12 master"},
        {"12/hls/audio.m3u8", "12 playlist audio"},
        {"12/hls/sub.m3u8", "none"},
        {"12/hls", "none"},
        {"12/hls/video/7", "12 piece video 7"},
        {"12/hls/video/+3", "12 piece video 3"},
        {"12/hls/video/-3", "none"},
        {"12/hls/video/7.ts", "12 piece video 7"},
        {"12/hls/video/0.m4s", "12 piece video 0"},
        {"12/hls/audio/+2.aac", "12 piece audio 2"},
        {"12/hls/video/7.", "none"},
        {"12/hls/video/.ts", "none"},
        {"12/hls/video/7.t-s", "none"},
        {"12/hls/video/7x.ts", "none"},
        {"12/hls/video", "none"},
        {"12/track/audio", "12 track audio"},
        {"12/track/sub", "none"},
        {"12/remux/3", "12 remux 3"},
        {"12/remux/x", "none"},
        {"12/other", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(parse_route(c.path)), c.want) << c.path;
}

// Checks the syntax alone: 9-5 is accepted as it stands, and turning it into an answer is left to
// the caller, who knows the file's size. Suffix ranges such as -500 and lists are refused.
TEST(PlayRoutes, RangeHeaders) {
    struct Case {
        std::string value;
        std::optional<ByteRange> want;
    } cases[] = {
        {"bytes=0-", ByteRange{0, std::nullopt}},
        {" bytes=0-  ", ByteRange{0, std::nullopt}},
        {" bytes = 0-", std::nullopt},
        {"bytes= 5 - 9 ", ByteRange{5, 9}},
        {"bytes=+5-9", ByteRange{5, 9}},
        {"bytes=9-5", ByteRange{9, 5}},
        {"bytes=0-1,5-9", std::nullopt},
        {"bytes=-500", std::nullopt},
        {"Bytes=0-", std::nullopt},
        {"bytes=5", std::nullopt},
        {"bytes=a-", std::nullopt},
        {"\u00a0bytes=1-2\u3000", ByteRange{1, 2}},
    };
    // The last case trims a no-break space and an ideographic space, so trimming follows Unicode
    // and not just ASCII.
    for (const auto& c : cases) EXPECT_EQ(parse_range(c.value), c.want) << c.value;
}

TEST(PlayRoutes, NamesAndTypes) {
    // The dot and the parentheses are escaped as well, which goes further than a URL needs.
    EXPECT_EQ(escape_name("My Film (1).mp4"), "My%20Film%20%281%29%2Emp4");
    // Escaping works on UTF-8 bytes, so one letter gives two escapes.
    EXPECT_EQ(escape_name("é"), "%C3%A9");
    // Case does not matter for the media extensions, and .part is looked through to the one before
    // it: clip.mp4.part counts as mp4. An extension with no known type falls back to octet-stream.
    struct Case {
        std::string name, type;
    } types[] = {
        {"clip.MP4", "video/mp4"},
        {"clip.mp4.part", "video/mp4"},
        {"clip.jorvpart", "application/octet-stream"},
        {"clip.mkv", "video/x-matroska"},
        {"a.M4A", "audio/mp4"},
        {"a.weba", "audio/webm"},
        {"noext", "application/octet-stream"},
        {"x.ts", "video/mp2t"},
        {"x.PART", "application/octet-stream"},
    };
    for (const auto& c : types) EXPECT_EQ(mime_for(c.name), c.type) << c.name;
}

// The player's answers carry a status; the words of its status line are the server's to add.
TEST(PlayRoutes, RepliesCarryTheirStatus) {
    auto whole = PlayReply::whole("video/mp4", bytes_of({"abc"}));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.content_type, "video/mp4");
    EXPECT_EQ(whole.body, bytes_of({"abc"}));
    EXPECT_FALSE(whole.range);
    // An empty reply keeps whatever status it is given, even 499, which is not a registered HTTP
    // status.
    for (std::uint16_t status : {404, 405, 416, 499, 500}) {
        auto empty = PlayReply::empty(status);
        EXPECT_EQ(empty.status, status);
        EXPECT_TRUE(empty.body.empty()) << status;
        EXPECT_FALSE(empty.range) << status;
    }
}

// mdat_end walks from box to box by size until it meets mdat and returns where that box ends. For
// the first case the ftyp takes 24 bytes and mdat 1000, so the end is 1024. A moov met first, a
// size of 0, a header cut short or a jump past the bytes at hand ends the walk with no answer.
TEST(PlayRoutes, MediaDataEnd) {
    struct Case {
        std::string name;
        std::vector<unsigned char> head;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"ftyp then mdat", bytes_of({box(24, "ftyp"), std::string(16, 'x'), box(1000, "mdat")}), 1024},
        {"ftyp then moov", bytes_of({box(16, "ftyp"), std::string(8, 'x'), box(100, "moov")}), std::nullopt},
        {"free, wide, 64-bit mdat", bytes_of({box(8, "free"), box(8, "wide"), box64(1ull << 33, "mdat")}),
         16 + (1ull << 33)},
        {"64-bit size cut short", bytes_of({box(8, "free"), box(1, "mdat"), std::string(4, '\0')}),
         std::nullopt},
        {"64-bit size of 0", bytes_of({box64(0, "free"), box(8, "mdat")}), std::nullopt},
        {"32-bit size of 0", bytes_of({box(0, "ftyp"), box(8, "mdat")}), std::nullopt},
        {"mdat past the bytes read", bytes_of({box(4096, "ftyp")}), std::nullopt},
        {"overflow", bytes_of({box64(UINT64_MAX, "skip"), box(8, "mdat")}), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mdat_end(c.head), c.want) << c.name;
}

TEST(PlayRoutes, ExactReads) {
    jorv::tests::Sandbox dir;
    auto f = dir.path() / "f.bin";
    // The temporary stream closes at the end of this statement, so the digits are on disk before
    // the first read.
    std::ofstream(f) << "0123456789";
    EXPECT_EQ(read_at(f, 2, 3), (std::vector<unsigned char>{'2', '3', '4'}));
    // Reading nothing at the very end is a success, not an error.
    EXPECT_EQ(read_at(f, 10, 0), std::vector<unsigned char>{});
    // Bytes 8 to 10 are wanted but the file ends after 9: a short read is an error, not a shorter
    // result.
    EXPECT_EQ(read_at(f, 8, 3).error(), "failed to fill whole buffer");
    EXPECT_FALSE(read_at(dir.path() / "missing", 0, 1).has_value());
}
