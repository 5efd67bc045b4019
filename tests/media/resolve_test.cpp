// Stream addresses resolved and planned against real servers: nginx serving media that ffmpeg made for
// this run, and the fault server for what nginx will not do. A plan is proven by its media: its pieces
// are fetched in order, each track is joined, and ffprobe reads the result.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/fmt.hpp"
#include "media/resolve.hpp"
#include "tests/core/net/http_test_support.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/sources.hpp"
#include "tests/support/test_media.hpp"

namespace fs = std::filesystem;
using namespace jorv;
using media::MediaError;
using media::resolve::StreamPlan;

namespace {

core::http::Client client() {
    core::http::ClientBuilder b;
    b.no_proxy();
    return *b.build();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ResolveTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto& m = tests::TestMedia::shared();
        write_hand_manifests(m);
    }
    static tests::TestMedia& media() { return tests::TestMedia::shared(); }

    std::expected<core::MediaInfo, MediaError> resolve(const std::string& url,
                                                       core::http::HeaderMap headers = {}) {
        return loop.run(media::resolve::resolve_url(client(), {url, std::move(headers)}));
    }
    std::expected<StreamPlan, MediaError> plan(const std::string& url,
                                               std::optional<std::string> variant = std::nullopt,
                                               std::optional<std::string> audio = std::nullopt,
                                               bool audio_only = false, core::http::HeaderMap headers = {}) {
        return loop.run(media::resolve::plan_streams(client(), url, std::move(headers), std::move(variant),
                                                     std::move(audio), audio_only));
    }

    // Every piece fetched in order (ranges as planned), joined per track, and read by ffprobe: the
    // duration and the codecs of each joined track.
    struct Probed {
        double duration = 0;
        std::vector<std::string> codecs;
        std::optional<int> height;
    };
    std::vector<Probed> probe_plan(const StreamPlan& p) {
        std::vector<Probed> out;
        for (const auto& track : p.tracks) {
            auto file = dir.path() /
                        (std::string(track.name) + "." + std::string(media::container_name(track.container)));
            std::ofstream joined(file, std::ios::binary);
            for (const auto& piece : track.pieces) joined << loop.run(fetch_piece(piece));
            joined.close();
            auto json_file = dir.path() / "probe.json";
            fs::remove(json_file);  // the command's output is appended
            EXPECT_EQ(testservers::run_command(
                          {"ffprobe", "-v", "error", "-show_entries",
                           "format=duration:stream=codec_name,height", "-of", "json", file.string()},
                          json_file),
                      0);
            auto j = nlohmann::json::parse(read_file(json_file));
            Probed pr;
            pr.duration = std::stod(j["format"]["duration"].get<std::string>());
            for (const auto& s : j["streams"]) {
                pr.codecs.push_back(s["codec_name"]);
                if (s.contains("height")) pr.height = s["height"].get<int>();
            }
            out.push_back(pr);
        }
        return out;
    }

    static common::Task<std::string> fetch_piece(media::Piece piece) {
        core::http::Request r;
        r.url = piece.url.href();
        if (piece.range)
            r.headers.set("Range",
                          "bytes=" + std::to_string(piece.range->start) + "-" +
                              (piece.range->end ? std::to_string(*piece.range->end) : std::string()));
        auto answer = co_await client().execute(std::move(r));
        if (!answer) co_return "";
        EXPECT_EQ(answer->status(), piece.range ? 206 : 200) << piece.url.href();
        co_return co_await tests::read_response(*answer);
    }

    static void write_hand_manifests(const tests::TestMedia& m) {
        auto mpd = [&](const std::string& name, const std::string& body) {
            m.add_file(fs::path("dash") / "hand" / name,
                       R"(<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" )" +
                           body + "</MPD>");
        };
        const std::string video_list =
            R"(<SegmentList timescale="1" duration="1"><Initialization sourceURL="../timeline/init-stream0.m4s"/>
<SegmentURL media="../timeline/chunk-stream0-00001.m4s"/><SegmentURL media="../timeline/chunk-stream0-00002.m4s"/>
<SegmentURL media="../timeline/chunk-stream0-00003.m4s"/><SegmentURL media="../timeline/chunk-stream0-00004.m4s"/></SegmentList>)";
        const std::string audio_list =
            R"(<SegmentList><Initialization sourceURL="../timeline/init-stream1.m4s"/>
<SegmentURL media="../timeline/chunk-stream1-00001.m4s"/><SegmentURL media="../timeline/chunk-stream1-00002.m4s"/>
<SegmentURL media="../timeline/chunk-stream1-00003.m4s"/><SegmentURL media="../timeline/chunk-stream1-00004.m4s"/></SegmentList>)";
        mpd("list.mpd", R"(mediaPresentationDuration="PT4S"><Period>
<AdaptationSet contentType="video"><Representation id="v" mimeType="video/mp4" codecs="avc1.64001e" width="640" height="360" bandwidth="300000">)" +
                            video_list + R"(</Representation></AdaptationSet>
<AdaptationSet contentType="audio" lang="en"><Representation id="a" mimeType="audio/mp4" codecs="mp4a.40.2" bandwidth="64000">)" +
                            audio_list + "</Representation></AdaptationSet></Period>");
        mpd("base.mpd",
            R"(mediaPresentationDuration="PT4S"><Period><AdaptationSet mimeType="video/mp4" codecs="avc1.64001e,mp4a.40.2">
<Representation id="whole" height="360" bandwidth="400000"><BaseURL>../../src.mp4</BaseURL><SegmentBase indexRange="0-100"/></Representation></AdaptationSet></Period>)");
        // Two periods of two seconds sharing the initialisation piece: the plan keeps it once.
        auto half = [](int first) {
            return fmt::format(
                R"(<SegmentTemplate timescale="1" duration="1" startNumber="{}" initialization="../timeline/init-stream0.m4s" media="../timeline/chunk-stream0-$Number%05d$.m4s"/>)",
                first);
        };
        mpd("periods.mpd",
            R"(mediaPresentationDuration="PT4S"><Period id="one" duration="PT2S"><AdaptationSet contentType="video"><Representation id="v" height="360">)" +
                half(1) +
                R"(</Representation></AdaptationSet></Period><Period id="two" duration="PT2S"><AdaptationSet contentType="video"><Representation id="v" height="360">)" +
                half(3) + "</Representation></AdaptationSet></Period>");
        mpd("protected.mpd",
            R"(mediaPresentationDuration="PT4S"><Period><AdaptationSet contentType="video"><ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="cenc"/><Representation id="v" height="360">)" +
                video_list + "</Representation></AdaptationSet></Period>");
        mpd("audio.mpd",
            R"(mediaPresentationDuration="PT4S"><Period><AdaptationSet contentType="audio" lang="de"><Representation id="lo" codecs="mp4a.40.2" bandwidth="32000">)" +
                audio_list +
                R"(</Representation><Representation id="hi" codecs="mp4a.40.2" bandwidth="64000">)" +
                audio_list + "</Representation></AdaptationSet></Period>");
    }

    tests::Loop loop;
    jorv::tests::Sandbox dir;
};

std::vector<std::string> ids_labels(const std::vector<core::Variant>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.id + "=" + v.label);
    return out;
}

void near(double got, double want, const std::string& what) {
    EXPECT_LT(std::abs(got - want), 0.35) << what << ": " << got;
}

}  // namespace

TEST_F(ResolveTest, MasterWithVariantsAndAnAudioGroup) {
    auto info = resolve(media().url("/hls/master.m3u8"));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->kind, core::Kind::Hls);
    EXPECT_EQ(ids_labels(info->variants),
              (std::vector<std::string>{"v0=360p \u00b7 900 kbps \u00b7 avc1.64001e",
                                        "v1=180p \u00b7 300 kbps \u00b7 avc1.64000d"}));
    EXPECT_EQ(ids_labels(info->audio), (std::vector<std::string>{"a0=English (en) \u00b7 AAC"}));
    ASSERT_TRUE(info->duration);
    near(*info->duration, 4.0, "duration");
    EXPECT_FALSE(info->live);
    EXPECT_FALSE(info->encrypted);

    auto both = plan(media().url("/hls/master.m3u8"));
    ASSERT_TRUE(both) << both.error().display();
    EXPECT_EQ(both->label, "360p \u00b7 900 kbps \u00b7 avc1.64001e + English (en) \u00b7 AAC");
    ASSERT_EQ(both->tracks.size(), 2u);
    EXPECT_EQ(both->tracks[0].name, "video");
    EXPECT_EQ(both->tracks[0].bandwidth, 900000u);
    EXPECT_EQ(both->tracks[1].name, "audio");
    auto probed = probe_plan(*both);
    EXPECT_EQ(probed[0].codecs, std::vector<std::string>{"h264"});
    EXPECT_EQ(probed[0].height, 360);
    near(probed[0].duration, 4.0, "video");
    EXPECT_EQ(probed[1].codecs, std::vector<std::string>{"aac"});
    near(probed[1].duration, 4.0, "audio");

    auto small = plan(media().url("/hls/master.m3u8"), "v1", "a0");
    ASSERT_TRUE(small) << small.error().display();
    EXPECT_EQ(probe_plan(*small)[0].height, 180);

    auto audio = plan(media().url("/hls/master.m3u8"), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(audio) << audio.error().display();
    EXPECT_EQ(audio->label, "Audio only \u00b7 English (en) \u00b7 AAC");
    ASSERT_EQ(audio->tracks.size(), 1u);
    EXPECT_EQ(audio->tracks[0].name, "audio");
    EXPECT_EQ(probe_plan(*audio)[0].codecs, std::vector<std::string>{"aac"});

    EXPECT_EQ(plan(media().url("/hls/master.m3u8"), "v9").error(), MediaError::no_variant());
    EXPECT_EQ(plan(media().url("/hls/master.m3u8"), "v0", "a9").error(), MediaError::no_variant());
    EXPECT_EQ(plan(media().url("/hls/master.m3u8"), std::nullopt, "a9", true).error().display(),
              "could not parse the playlist: this stream has no separate audio track");
}

TEST_F(ResolveTest, MediaPlaylistsOfEveryShape) {
    struct Case {
        const char* path;
        media::Container container;
        std::vector<std::string> codecs;
    };
    const Case cases[] = {
        {"/hls/v0/index.m3u8", media::Container::Ts, {"h264"}},
        {"/hls/mp3/index.m3u8", media::Container::Ts, {"h264", "mp3"}},
        {"/hls/fmp4/index.m3u8", media::Container::Mp4, {"h264", "aac"}},
        {"/hls/single/index.m3u8", media::Container::Ts, {"h264", "aac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto info = resolve(media().url(c.path));
        ASSERT_TRUE(info) << info.error().display();
        EXPECT_EQ(ids_labels(info->variants), std::vector<std::string>{"v0=Default"});
        EXPECT_TRUE(info->audio.empty());
        near(info->duration.value_or(0), 4.0, "duration");
        auto p = plan(media().url(c.path), "v0");
        ASSERT_TRUE(p) << p.error().display();
        EXPECT_EQ(p->label, "Default");
        ASSERT_EQ(p->tracks.size(), 1u);
        EXPECT_EQ(p->tracks[0].container, c.container);
        auto probed = probe_plan(*p);
        EXPECT_EQ(probed[0].codecs, c.codecs);
        near(probed[0].duration, 4.0, "joined");
        EXPECT_EQ(plan(media().url(c.path), "v1").error(), MediaError::no_variant());
        EXPECT_EQ(plan(media().url(c.path), std::nullopt, std::nullopt, true).error().display(),
                  "could not parse the playlist: this stream has no separate audio track");
    }
    auto fmp4 = plan(media().url("/hls/fmp4/index.m3u8"));
    EXPECT_TRUE(fmp4->tracks[0].pieces[0].init);
    EXPECT_TRUE(fmp4->tracks[0].pieces[0].url.pathname().ends_with("/init.mp4"));
    auto single = plan(media().url("/hls/single/index.m3u8"));
    const auto& pieces = single->tracks[0].pieces;
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].url, pieces[1].url);
    EXPECT_EQ(pieces[1].range->start, *pieces[0].range->end + 1);  // ranges continue on one address
    auto long_stream = plan(media().url("/hls/long/index.m3u8"));
    EXPECT_EQ(long_stream->tracks[0].pieces.size(), 40u);
}

TEST_F(ResolveTest, EncryptedAndLiveAreDescribedNotRefused) {
    auto aes = resolve(media().url("/hls/aes/index.m3u8"));
    ASSERT_TRUE(aes) << aes.error().display();
    EXPECT_TRUE(aes->encrypted);
    EXPECT_TRUE(plan(media().url("/hls/aes/index.m3u8"))->encrypted);
    auto live = resolve(media().url("/hls/live/index.m3u8"));
    ASSERT_TRUE(live) << live.error().display();
    EXPECT_TRUE(live->live);
    EXPECT_EQ(live->duration, std::nullopt);
    EXPECT_TRUE(plan(media().url("/hls/live/index.m3u8"))->live);
    auto drm = resolve(media().url("/dash/hand/protected.mpd"));
    ASSERT_TRUE(drm) << drm.error().display();
    EXPECT_TRUE(drm->encrypted);
}

TEST_F(ResolveTest, DashManifests) {
    for (const char* path :
         {"/dash/timeline/manifest.mpd", "/dash/template/manifest.mpd", "/dash/hand/list.mpd"}) {
        SCOPED_TRACE(path);
        auto info = resolve(media().url(path));
        ASSERT_TRUE(info) << info.error().display();
        EXPECT_EQ(info->kind, core::Kind::Dash);
        ASSERT_EQ(info->variants.size(), 1u);
        EXPECT_EQ(info->variants[0].height, 360u);
        ASSERT_EQ(info->audio.size(), 1u);
        near(info->duration.value_or(0), 4.0, "duration");
        auto p = plan(media().url(path));
        ASSERT_TRUE(p) << p.error().display();
        ASSERT_EQ(p->tracks.size(), 2u);
        EXPECT_TRUE(p->label.find(" + ") != std::string::npos) << p->label;
        EXPECT_EQ(p->tracks[0].container, media::Container::Mp4);
        EXPECT_TRUE(p->tracks[0].pieces[0].init);
        auto probed = probe_plan(*p);
        EXPECT_EQ(probed[0].codecs, std::vector<std::string>{"h264"});
        EXPECT_EQ(probed[1].codecs, std::vector<std::string>{"aac"});
        near(probed[0].duration, 4.0, "video");
        near(probed[1].duration, 4.0, "audio");
    }

    auto base = plan(media().url("/dash/hand/base.mpd"));
    ASSERT_TRUE(base) << base.error().display();
    ASSERT_EQ(base->tracks[0].pieces.size(), 1u);
    EXPECT_EQ(probe_plan(*base)[0].codecs, (std::vector<std::string>{"h264", "aac"}));

    auto periods = plan(media().url("/dash/hand/periods.mpd"));
    ASSERT_TRUE(periods) << periods.error().display();
    EXPECT_EQ(periods->tracks[0].pieces.size(), 5u);  // one shared initialisation piece, four segments
    near(probe_plan(*periods)[0].duration, 4.0, "two periods joined");

    auto audio = resolve(media().url("/dash/hand/audio.mpd"));
    ASSERT_TRUE(audio) << audio.error().display();
    EXPECT_EQ(ids_labels(audio->variants),
              (std::vector<std::string>{"hi=German (de) \u00b7 AAC \u00b7 64 kbps",
                                        "lo=German (de) \u00b7 AAC \u00b7 32 kbps"}));
    EXPECT_TRUE(audio->audio.empty());
    auto audio_plan = plan(media().url("/dash/hand/audio.mpd"));
    ASSERT_TRUE(audio_plan) << audio_plan.error().display();
    ASSERT_EQ(audio_plan->tracks.size(), 1u);
    EXPECT_EQ(audio_plan->tracks[0].name, "video");
    EXPECT_EQ(audio_plan->tracks[0].bandwidth, 64000u);
    EXPECT_EQ(probe_plan(*audio_plan)[0].codecs, std::vector<std::string>{"aac"});
    auto only = plan(media().url("/dash/hand/audio.mpd"), std::nullopt, "lo", true);
    EXPECT_EQ(only->label, "Audio only \u00b7 German (de) \u00b7 AAC \u00b7 32 kbps");
    EXPECT_EQ(plan(media().url("/dash/hand/base.mpd"), std::nullopt, std::nullopt, true).error().display(),
              "could not parse the playlist: this stream has no audio track");
}

TEST_F(ResolveTest, FetchLimitsErrorsAndHosts) {
    testservers::FaultServer server;
    auto playlist = [](std::string body) {
        testservers::Route r;
        r.content = std::move(body);
        r.content_type = "application/vnd.apple.mpegurl";
        return r;
    };
    EXPECT_EQ(resolve(server.url("/missing.m3u8")).error().display(),
              "HTTP error: " + server.url("/missing.m3u8") + ": HTTP 404");

    std::string exact = "#EXTM3U\n#EXT-X-ENDLIST\n";
    exact += "#" + std::string(media::util::kMaxTextBytes - exact.size() - 2, 'x') + "\n";
    ASSERT_EQ(exact.size(), media::util::kMaxTextBytes);
    server.route("/exact.m3u8", playlist(exact));
    server.route("/over.m3u8", playlist(exact + "\n"));
    EXPECT_TRUE(resolve(server.url("/exact.m3u8")));
    EXPECT_EQ(
        resolve(server.url("/over.m3u8")).error().display(),
        "could not parse the playlist: " + server.url("/over.m3u8") + ": manifest is larger than 32 MB");

    // A redirect: the final address is the base of the segments.
    server.route("/real/list.m3u8", playlist("#EXTM3U\n#EXTINF:1,\nseg.ts\n#EXT-X-ENDLIST\n"));
    testservers::Route moved_route;
    moved_route.redirect = std::pair{302, std::string("/real/list.m3u8")};
    server.route("/moved.m3u8", moved_route);
    auto moved = plan(server.url("/moved.m3u8"));
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(moved->tracks[0].pieces[0].url.href(), server.url("/real/seg.ts"));

    server.route("/nested.m3u8", playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/nested.m3u8\n"));
    EXPECT_EQ(resolve(server.url("/nested.m3u8")).error().display(),
              "could not parse the playlist: " + server.url("/nested.m3u8") +
                  ": expected a media playlist, got a master playlist");

    auto text = playlist("hello");
    text.content_type = "text/plain";
    server.route("/neither", text);
    EXPECT_EQ(resolve(server.url("/neither")).error().display(),
              "could not parse the playlist: the URL is neither an HLS playlist nor a DASH manifest");

    // Cookies go with the variant's playlist only on the address's own host.
    server.route("/variant.m3u8", playlist("#EXTM3U\n#EXTINF:1,\nseg.ts\n#EXT-X-ENDLIST\n"));
    server.route("/away.m3u8", playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" +
                                        server.url("/variant.m3u8", "localhost") + "\n"));
    server.route("/home.m3u8", playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/variant.m3u8\n"));
    core::http::HeaderMap cookie;
    cookie.set("Cookie", "session=1");
    ASSERT_TRUE(resolve(server.url("/away.m3u8"), cookie));
    ASSERT_TRUE(resolve(server.url("/home.m3u8"), cookie));
    auto asked = server.requests("/variant.m3u8");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(asked[1].header("Cookie"), "session=1");
    EXPECT_EQ(server.requests("/away.m3u8")[0].header("Cookie"), "session=1");

    // A variant that names a local file is refused by the client; nothing is read.
    server.route("/local.m3u8", playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n"));
    auto local = resolve(server.url("/local.m3u8"));
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind(), MediaError::Kind::Http);
    EXPECT_TRUE(local.error().detail().starts_with("file:///etc/passwd: ")) << local.error().detail();
}
