// The writers of the views pages are answered with: every key in declared order, null for what is
// absent, and the three keys that are left out when they hold nothing.
#include "core/views.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace jorv::core {
namespace {

namespace json = common::json;

// The expected strings are compared whole, so a key that moves, disappears or turns from null to
// absent breaks the test. The three keys left out are photos here, size in a variant and site in
// the media object.
TEST(ViewWriters, ProbeResultLeavesOutOnlyItsThreeEmptyKeys) {
    ProbeResult plain;
    plain.url = plain.final_url = "http://h/a.bin";
    plain.file_name = "a.bin";
    plain.category = "general";
    plain.save_dir = "/d";
    EXPECT_EQ(
        json::write(plain),
        R"({"url":"http://h/a.bin","finalUrl":"http://h/a.bin","fileName":"a.bin","size":null,"resumable":false,)"
        R"("mime":null,"kind":"http","category":"general","saveDir":"/d","media":null,"duplicateOf":null,)"
        R"("fileExists":false,"warning":null,"needsTool":null})");

    ProbeResult stream = plain;
    stream.kind = Kind::Hls;
    MediaInfo media;
    media.kind = Kind::Hls;
    // JSON has no form for NaN, so the writer has to turn it into null, as the expected text below
    // shows.
    media.duration = std::numeric_limits<double>::quiet_NaN();
    // The missing codecs become null while the missing size leaves no key at all.
    media.variants.push_back({"v0", "Default", 1280, 720, 2000000, std::nullopt, std::nullopt});
    // The reverse case: width, height and bandwidth are null, and the known size adds its key
    // after codecs.
    media.variants.push_back({"v1", "Small", std::nullopt, std::nullopt, std::nullopt, "avc1", 1048576});
    stream.media = media;
    stream.photos = {"http://h/1.jpg", "http://h/2.jpg"};
    std::string text = json::write(stream);
    EXPECT_NE(
        text.find(
            R"("media":{"kind":"hls","variants":[{"id":"v0","label":"Default","width":1280,"height":720,)"
            R"("bandwidth":2000000,"codecs":null},{"id":"v1","label":"Small","width":null,"height":null,)"
            R"("bandwidth":null,"codecs":"avc1","size":1048576}],"audio":[],"duration":null,)"
            R"("encrypted":false,"live":false})"),
        std::string::npos)
        << text;
    // The photos key comes last, after needsTool, so it must end the text.
    EXPECT_TRUE(text.ends_with(R"("needsTool":null,"photos":["http://h/1.jpg","http://h/2.jpg"]})")) << text;

    media.kind = Kind::Site;
    // A whole number held in a double keeps its fraction: 12.0 is written, not 12.
    media.duration = 12.0;
    media.variants.clear();
    // Inside the site object the absent uploader, thumbnail and pageUrl are written as null; it is
    // the site key itself that goes when there is no SiteInfo.
    media.site = SiteInfo{"T", std::nullopt, std::nullopt, "youtube", std::nullopt, true};
    EXPECT_EQ(
        json::write(media),
        R"({"kind":"site","variants":[],"audio":[],"duration":12.0,"encrypted":false,"live":false,)"
        R"("site":{"title":"T","uploader":null,"thumbnail":null,"site":"youtube","pageUrl":null,"needsFfmpeg":true}})");
}

TEST(ViewWriters, EveryKeyInOrderWithNullForAbsentValues) {
    PlayProbe audio_only;
    // Infinity gets the same null as NaN.
    audio_only.duration = std::numeric_limits<double>::infinity();
    // Fields not set here show their defaults in the expected text: index 0, null for the optional
    // ones and false for the flags.
    ProbeStream t;
    t.codec = "aac";
    t.channels = 2;
    t.is_default = true;
    audio_only.audio.push_back(t);
    EXPECT_EQ(
        json::write(audio_only),
        R"({"duration":null,"video":null,"audio":[{"index":0,"codec":"aac","codecString":null,"channels":2,)"
        R"("language":null,"title":null,"default":true,"hdr":null,"text":false,"forced":false,"sdh":false,)"
        R"("commentary":false,"described":false}],"subtitles":[],"canEncodeVideo":false})");

    ZipListing zip;
    // The name holds a quote and a newline. The expected text is a raw string, so its backslashes
    // are the escapes really present in the JSON.
    zip.entries.push_back({"a/\"b\"\n", 5, 3, std::nullopt, false});
    EXPECT_EQ(
        json::write(zip),
        R"({"entries":[{"name":"a/\"b\"\n","size":5,"compressedSize":3,"modified":null,"isDir":false}],)"
        R"("totalSize":0,"comment":"","entriesLimited":false})");

    PlayStatus status;
    // Ranges are written as pairs in arrays. A NaN end turns into null by itself; the pair and its
    // start of 0.75 stay.
    status.ranges = {{0.0, 0.5}, {0.75, std::nan("")}};
    EXPECT_EQ(json::write(status),
              R"({"status":"stopped","downloaded":0,"size":null,"speed":0,"eta":null,"stage":null,)"
              R"("ranges":[[0.0,0.5],[0.75,null]],"canSeekAhead":false,"error":null})");

    ImportResult none;
    none.errors.push_back({"x.txt", "unreadable", "cannot read x.txt"});
    EXPECT_EQ(
        json::write(none),
        R"({"pendingLinksId":null,"count":0,"files":0,"filesWithLinks":0,)"
        R"("errors":[{"name":"x.txt","kind":"unreadable","message":"cannot read x.txt"}],"truncated":false})");

    // A download without a set source reads "manual".
    PendingDownload offer;
    offer.id = 3;
    offer.url = "u";
    EXPECT_EQ(json::write(offer),
              R"({"id":3,"url":"u","referer":null,"fileName":null,"size":null,"mime":null,"source":"manual",)"
              R"("pageUrl":null,"pageTitle":null,"kind":null,"hasCookies":false,"refreshTarget":null})");

    EXPECT_EQ(json::write(ListImport{}), R"({"pendingLinksId":null,"count":0})");
}

}  // namespace
}  // namespace jorv::core
