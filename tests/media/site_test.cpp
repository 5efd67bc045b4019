// The site tool's command lines, its page description and its output read back: tables of cases.
#include <gtest/gtest.h>

#include <fstream>

#include "media/site.hpp"
#include "tests/support/sandbox.hpp"

namespace site = jorv::media::site;
namespace fs = std::filesystem;
using jorv::media::MediaError;
using nlohmann::json;
using Args = std::vector<std::string>;

// Arguments and environment are compared as whole vectors, so order and count both matter: five
// fixed arguments, one --add-header pair per header in the order given, then the proxy. A new
// fixed argument has to go into both lists below and into the count of 5.
TEST(SiteCommand, BaseCommandKeepsHeadersAndProxyInOrderAndRunsInItsOwnGroup) {
    site::SiteOptions o{{{"Referer", "https://a.example/"}, {"Cookie", "a=1; b=2"}}, "socks5h://u:p@h:1080"};
    auto c = site::base_command("/opt/yt-dlp", o);
    EXPECT_EQ(c.program, "/opt/yt-dlp");
    EXPECT_EQ(c.args, (Args{"--no-playlist", "--no-colors", "--no-warnings", "--encoding", "utf-8",
                            "--add-header", "Referer:https://a.example/", "--add-header", "Cookie:a=1; b=2",
                            "--proxy", "socks5h://u:p@h:1080"}));
    EXPECT_TRUE(c.own_group);
    EXPECT_EQ(c.env, (std::vector<std::pair<std::string, std::string>>{{"PYTHONIOENCODING", "utf-8"},
                                                                       {"PYTHONUTF8", "1"}}));
    // Five is the count of the fixed arguments alone, with "--encoding" and "utf-8" counting as
    // two. An empty proxy string gives the same arguments as no proxy.
    EXPECT_EQ(site::base_command("yt-dlp", {{}, ""}).args.size(), 5u) << "an empty proxy gives no --proxy";
    // The tool writes each one as a line of its requests: one that would make two is left out.
    site::SiteOptions hostile{{{"Referer", "https://a/\r\nCookie: x=1"},
                               {"Referer", "https://a/\nCookie: x=1"},
                               {"Cookie:x", "1"},
                               {"Cookie", "\"a=1\""}},
                              std::nullopt};
    // Only the last of the four headers stays. The others have CR LF in the value, a bare LF in
    // the value, and a colon in the name. The quotes in the kept cookie value must come through
    // unchanged, so a stricter filter on values would break this case.
    EXPECT_EQ(site::base_command("yt-dlp", hostile).args,
              (Args{"--no-playlist", "--no-colors", "--no-warnings", "--encoding", "utf-8", "--add-header",
                    "Cookie:\"a=1\""}));
}

TEST(SiteCommand, FormatChoice) {
    struct Case {
        std::optional<std::string> variant;
        bool audio_only, ffmpeg, play;
        Args want;
    };
    // The choice expected with ffmpeg when no height can be read from the id: best video plus best
    // audio, or else the best single format. The sort key is then "res" without a number. The ids
    // "h", "h-5", "hd" and "best" all end here.
    const Args merged = {"-f",     "bv*+ba/b", "-S", "res,vcodec:h264,ext:mp4:m4a", "--merge-output-format",
                         "mp4/mkv"};
    // With ffmpeg, h720 becomes the sort preference res:720. Without it, h720 becomes a filter for
    // one format of at most 720 lines that holds both video and audio, falling back to plain "b".
    // "h+1080" still reads as 1080, but 99999999999 does not fit a 32-bit int and is handled like
    // a missing variant. Audio-only overrides the variant, ffmpeg and play. Playing puts the audio
    // first, as "ba+bv*".
    const Case cases[] = {
        {"h720",
         false,
         true,
         false,
         {"-f", "bv*+ba/b", "-S", "res:720,vcodec:h264,ext:mp4:m4a", "--merge-output-format", "mp4/mkv"}},
        {"h720", false, false, false, {"-f", "b[height<=720][vcodec!=none][acodec!=none]/b"}},
        {"h+1080", false, false, false, {"-f", "b[height<=1080][vcodec!=none][acodec!=none]/b"}},
        {"h", false, true, false, merged},
        {"h-5", false, true, false, merged},
        {"hd", false, true, false, merged},
        {"best", false, true, false, merged},
        {std::nullopt, false, false, false, {"-f", "b"}},
        {"h99999999999", false, false, false, {"-f", "b"}},
        {"h720", true, true, true, {"-f", "ba[ext=m4a]/ba/b"}},
        {std::nullopt, true, false, false, {"-f", "ba[ext=m4a]/ba/b"}},
        {std::nullopt,
         false,
         true,
         true,
         {"-f", "ba+bv*/b", "-S", "res,vcodec:h264,ext:mp4:m4a", "--merge-output-format", "mp4/mkv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant.value_or("(none)"));
        EXPECT_EQ(site::format_args(c.variant, c.audio_only, c.ffmpeg, c.play), c.want);
    }
}

TEST(SiteCommand, DownloadArgumentsInTheirOrder) {
    site::Job job;
    // A percent sign starts a field in a yt-dlp output template. The expected -o is a fixed name,
    // and neither this path nor the temp path appears in the arguments, so the percent sign needs
    // no escaping.
    job.output = "/Downloads/My 100% clip";
    job.temp = "/Downloads/My 100% clip.mp4.jorvpart.d";
    job.ffmpeg = "/usr/bin/ffmpeg";
    job.retries = 10;
    job.fragments = 4;
    auto a = site::download_args_for(job, false);
    // In yt-dlp, --print turns on quiet and simulate modes, so --progress and --no-simulate are
    // needed to still get progress lines and a real download. The JORVP template sets the field
    // order that parse_progress reads by position: status, downloaded, total, estimated total,
    // format id. Changing one means changing the other. The single retries value is used for both
    // --retries and --fragment-retries.
    Args want = {"--newline",
                 "--progress",
                 "--no-simulate",
                 "--continue",
                 "--no-mtime",
                 "--progress-template",
                 "download:JORVP %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
                 "%(progress.total_bytes_estimate)s %(info.format_id)s",
                 "--print",
                 "before_dl:JORVREQ %(format_id)s",
                 "--print",
                 "after_move:JORVFILE %(filepath)s",
                 "--print",
                 "pre_process:JORVLIVE %(is_live)s",
                 "--match-filters",
                 "!is_live",
                 "--retries",
                 "10",
                 "--fragment-retries",
                 "10",
                 "--retry-sleep",
                 "http:exp=1:30",
                 "--retry-sleep",
                 "fragment:exp=1:30",
                 "--abort-on-unavailable-fragments",
                 "--concurrent-fragments",
                 "4",
                 "-o",
                 "jorv-media.%(ext)s",
                 "-f",
                 "bv*+ba/b",
                 "-S",
                 "res,vcodec:h264,ext:mp4:m4a",
                 "--merge-output-format",
                 "mp4/mkv",
                 "--ffmpeg-location",
                 "/usr/bin/ffmpeg"};
    EXPECT_EQ(a, want);

    // A bare name, playing, no ffmpeg, clamped fragments, a rate limit.
    job.output = "clip";
    // The same job is changed step by step, so fields not touched here, such as retries, keep
    // their earlier values.
    job.ffmpeg.reset();
    // Fragments are held between 1 and 16: 40 becomes 16 here, and 0 becomes 1 further down.
    job.fragments = 40;
    job.limit = 2097152;
    a = site::download_args_for(job, true);
    EXPECT_EQ(std::count(a.begin(), a.end(), "-P"), 0) << "the tool runs in the work folder";
    // The lambda captures the vector by reference, so after each new assignment it searches the
    // current arguments. An iterator it returned earlier must not be kept across that assignment.
    auto at = [&](const std::string& s) { return std::find(a.begin(), a.end(), s); };
    EXPECT_EQ(*(at("--concurrent-fragments") + 1), "16");
    EXPECT_LT(at("-f"), at("--keep-video"));
    EXPECT_EQ(at("--ffmpeg-location"), a.end());
    EXPECT_EQ(Args(a.end() - 2, a.end()), (Args{"--limit-rate", "2097152"}));
    job.fragments = 0;
    // A limit of zero means no limit, so the flag is left out rather than passed as 0.
    job.limit = 0;
    a = site::download_args_for(job, false);
    EXPECT_EQ(*(at("--concurrent-fragments") + 1), "1");
    EXPECT_EQ(at("--limit-rate"), a.end());
}

namespace {
// Builds one format entry as the tool's JSON would hold it. An empty optional or a null codec
// leaves the key out altogether, which differs from the text "none": "none" says the format lacks
// that stream, while a missing key says nothing about it.
json fmt(const char* id, std::optional<int> height, const char* vcodec, const char* acodec, const char* ext,
         std::optional<double> fps = {}, std::optional<int> size = {}) {
    json f = {{"format_id", id}, {"ext", ext}};
    if (height) f["height"] = *height;
    if (vcodec) f["vcodec"] = vcodec;
    if (acodec) f["acodec"] = acodec;
    if (fps) f["fps"] = *fps;
    if (size) f["filesize"] = *size;
    return f;
}
}  // namespace

TEST(SiteDescription, QualitiesWithAndWithoutFfmpeg) {
    // Only the first three formats may count. The mhtml entry, the storyboard and the protected
    // entry all carry heights, so if one slipped through it would show up as an extra variant of
    // 90, 45 or 2160 lines.
    json page = {{"title", "Clip"},
                 {"uploader", ""},
                 {"channel", "Chan"},
                 {"extractor_key", "Generic"},
                 {"webpage_url", "https://v.example/p"},
                 {"duration", 60},
                 {"formats",
                  {fmt("137", 1080, "avc1.640028", "none", "mp4", 30, 1000),
                   fmt("303", 1080, "vp9", "none", "webm", 60, 5000),
                   fmt("140", std::nullopt, "none", "mp4a.40.2", "m4a", std::nullopt, 200),
                   {{"ext", "mhtml"}, {"height", 90}},
                   {{"format_note", "storyboard"}, {"height", 45}, {"ext", "jpg"}},
                   {{"has_drm", true}, {"height", 2160}, {"ext", "mp4"}}}}};
    // Index 2 is the audio format "140". Its 129.4 kbit/s is rounded to 129 in the label but kept
    // in full as a bandwidth of 129400 bits per second.
    page["formats"][2]["abr"] = 129.4;
    auto with = site::describe(page, true);
    ASSERT_TRUE(with) << with.error().display();
    // Formats 137 and 303 are both 1080 lines high and must collapse into one variant.
    ASSERT_EQ(with->variants.size(), 1u);
    EXPECT_EQ(with->variants[0].id, "h1080");
    EXPECT_EQ(with->variants[0].label, "1080p") << "H.264 wins over the higher frame rate";
    // 1000 bytes of format 137 plus 200 of format 140. Had the VP9 format been picked, the sum
    // would be 5200.
    EXPECT_EQ(with->variants[0].size, 1200u) << "video plus the best audio";
    ASSERT_EQ(with->audio.size(), 1u);
    EXPECT_EQ(with->audio[0].label, "M4A · 129 kbps");
    EXPECT_EQ(with->audio[0].bandwidth, 129400u);
    ASSERT_TRUE(with->site);
    EXPECT_EQ(with->site->uploader, "Chan") << "an empty uploader falls back to the channel";
    EXPECT_EQ(with->site->site, "Generic");
    EXPECT_FALSE(with->site->needs_ffmpeg);

    auto without = site::describe(page, false);
    ASSERT_TRUE(without);
    // Both 1080-line formats have no sound, so without ffmpeg neither can be offered. The page
    // still succeeds because its audio can be fetched alone, and needs_ffmpeg tells the caller why
    // the video is absent.
    EXPECT_TRUE(without->variants.empty());
    EXPECT_TRUE(without->site->needs_ffmpeg);
    EXPECT_EQ(without->audio.size(), 1u);
}

TEST(SiteDescription, EdgeCasesTable) {
    // Each row sets either error or label, not both. The loop tests error first and otherwise
    // reads label without checking it, so a new row must fill one of them.
    struct Case {
        const char* what;
        json page;
        bool ffmpeg;
        std::optional<std::string> error;  // the display text, or the first variant's label
        std::optional<std::string> label;
    };
    // The 60 second duration matters only for the size estimate after the loop.
    auto formats = [](std::vector<json> f) { return json{{"formats", f}, {"duration", 60}}; };
    auto tbr = fmt("1", 360, "avc1", "mp4a", "mp4");
    tbr["tbr"] = 1000;
    // The playlist row carries a playable format and must be refused all the same. A page with
    // only protected formats gets its own message, while an empty page gets the general one.
    // Missing codec fields do not count as missing sound, so a plain video link is offered without
    // ffmpeg. A height of 0 counts as unknown and gives the label "Best". A rate of 60 is added to
    // the label, while 31 and 29.97 are not.
    const Case cases[] = {
        {"a playlist",
         {{"_type", "playlist"}, {"formats", {fmt("1", 360, "avc1", "mp4a", "mp4")}}},
         true,
         "This is a playlist. Open one of its videos and download that.",
         {}},
        {"live", {{"is_live", true}}, true, "live streams are not supported yet", {}},
        {"all protected",
         formats({{{"has_drm", true}}}),
         true,
         "this stream is encrypted (DRM or AES); Jorv does not download protected streams",
         {}},
        {"no formats", json::object(), true, "no playable variant found", {}},
        {"a plain <video src> (no codec fields) offers Best",
         formats({{{"ext", "mp4"}, {"url", "x"}}}),
         false,
         {},
         "Best"},
        {"only heights 0 and absent, merged by ffmpeg",
         formats({fmt("1", 0, "avc1", "none", "mp4")}),
         true,
         {},
         "Best"},
        {"only heights 0, nothing to merge with",
         formats({fmt("1", 0, "avc1", "none", "mp4")}),
         false,
         "ffmpeg is needed to merge audio and video but was not found",
         {}},
        {"60 fps", formats({fmt("1", 720, "avc1", "mp4a", "mp4", 60.0)}), false, {}, "720p60"},
        {"31 fps", formats({fmt("1", 720, "avc1", "mp4a", "mp4", 31.0)}), false, {}, "720p"},
        {"29.97 fps", formats({fmt("1", 720, "avc1", "mp4a", "mp4", 29.97)}), false, {}, "720p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = site::describe(c.page, c.ffmpeg);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().display();
            ASSERT_FALSE(r->variants.empty());
            EXPECT_EQ(r->variants[0].label, *c.label);
        }
    }
    auto sized = site::describe(formats({tbr}), false);
    ASSERT_TRUE(sized);
    // No filesize is given, so the size is estimated: 60 s × 1000 kbit/s × 1000 ÷ 8 = 7500000
    // bytes.
    EXPECT_EQ(sized->variants[0].size, 7500000u) << "duration × tbr × 1000 ÷ 8";
    // With only audio there is nothing to merge, so this succeeds without variants and does not
    // ask for ffmpeg. A page with only silent video, in the table above, fails instead.
    auto audio_only = site::describe(formats({fmt("140", {}, "none", "mp4a", "m4a")}), false);
    ASSERT_TRUE(audio_only);
    EXPECT_TRUE(audio_only->variants.empty());
    EXPECT_FALSE(audio_only->site->needs_ffmpeg);
}

TEST(SiteOutput, ProgressLines) {
    struct Case {
        const char* line;
        std::optional<site::ProgressLine> want;
    };
    // Fields are read by position. In the first row the exact total is NA, so the estimate
    // 5242880.5 is used and cut to 5242880. A negative count becomes 0, and "inf" and "nan" count
    // as no total. A missing format id gives an empty string, but a line without a status, or with
    // another prefix, is no progress line at all.
    const Case cases[] = {
        {"JORVP downloading 1048576 NA 5242880.5 137", site::ProgressLine{false, 1048576, 5242880, "137"}},
        {"JORVP finished 5000 5000 NA 140", site::ProgressLine{true, 5000, 5000, "140"}},
        {"JORVP downloading NA NA NA", site::ProgressLine{false, 0, std::nullopt, ""}},
        {"JORVP downloading -5 inf nan 1", site::ProgressLine{false, 0, std::nullopt, "1"}},
        {"JORVP", std::nullopt},
        {"JORVP ", std::nullopt},
        {"JORVREQ 137+140", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = site::parse_progress(c.line);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        // The assertion above has shown that both sides are empty here, so there are no fields to
        // compare.
        if (!got) continue;
        EXPECT_EQ(got->finished, c.want->finished);
        EXPECT_EQ(got->downloaded, c.want->downloaded);
        EXPECT_EQ(got->total, c.want->total);
        EXPECT_EQ(got->format, c.want->format);
    }
}

TEST(SiteOutput, TallyWaitsForEveryRequestedFormat) {
    site::Tally t(5000);
    // Two formats are now expected. Until both have reported a total, their sum would be too
    // small, so the size given to the constructor stands.
    t.requested("137+140");
    t.update({false, 100, 1000, "137"});
    EXPECT_EQ(t.total(), 5000u) << "the known size until the audio's total comes";
    t.update({false, 50, std::nullopt, "137"});
    EXPECT_EQ(t.entries().at("137").downloaded, 100u) << "a smaller count never goes back";
    EXPECT_EQ(t.entries().at("137").total, 1000u) << "a line without a total keeps the earlier one";
    t.update({true, 200, 200, "140"});
    // Both totals are now known, and 1000 + 200 replaces the 5000 given at the start.
    EXPECT_EQ(t.total(), 1200u);
    site::Tally unknown;
    unknown.requested("137+140");
    unknown.update({false, 1, 1000, "137"});
    // With no size given at the start, the sum of the totals seen so far is used, even though
    // "140" has not reported.
    EXPECT_EQ(unknown.total(), 1000u);
    // Each call replaces the earlier request rather than adding to it, so the count goes 2, 1, 0,
    // 0 on the same object. Empty pieces around a plus sign are not counted.
    for (auto [ids, n] : {std::pair{"137+140", 2u}, {"18", 1u}, {"+", 0u}, {"", 0u}}) {
        unknown.requested(ids);
        EXPECT_EQ(unknown.requested_count(), n) << ids;
    }
}

TEST(SiteOutput, ErrorTexts) {
    struct Case {
        const char* err;
        std::string want;
    };
    // The site tag and the video id are stripped from the first row, but "Unable to download
    // webpage:" stays although it ends in a colon too. A mention of DRM is turned into the same
    // message that describe gives. Without an ERROR line, the last line that is not blank is used,
    // trimmed. Empty output gets a fallback text, while a bare "ERROR:" gives an empty one.
    const Case cases[] = {
        {"[youtube] abc: Downloading\nERROR: [youtube] abc123: Video unavailable\n\n", "Video unavailable"},
        {"ERROR: [generic] Unable to download webpage: Not Found", "Unable to download webpage: Not Found"},
        {"ERROR: This video is DRM protected",
         "this stream is encrypted (DRM or AES); Jorv does not download protected streams"},
        {"something odd\r\n  last words  \n  \n", "last words"},
        {"", "yt-dlp failed"},
        {"ERROR:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(site::error_from(c.err).display(), c.want);
    }
}

TEST(SiteOutput, FinishedFileByStemNotUnfinishedParts) {
    jorv::tests::Sandbox dir;
    auto touch = [&](const char* name) { std::ofstream(dir.path() / name) << "x"; };
    // The webm file is created before the mp4, so returning the first finished file created would
    // give the wrong one. "clip.f137.mp4" sorts before "clip.mp4", so sorting alone is not enough:
    // it has to be skipped as a single format's part.
    for (auto name : {"clip.mp4.part", "clip.f137.mp4", "clip.ytdl", "clip.webm", "clip.mp4"}) touch(name);
    // A directory with the same stem, which also sorts before "clip.mp4", must not be taken for
    // the finished file.
    fs::create_directory(dir.path() / "clip.d");
    EXPECT_EQ(site::find_output(dir.path() / "clip"), dir.path() / "clip.mp4") << "sorted, not listing order";
    jorv::tests::Sandbox only;
    std::ofstream(only.path() / "clip.ytdl") << "x";
    EXPECT_EQ(site::find_output(only.path() / "clip"), std::nullopt);
    // A folder that does not exist gives an empty result, not an exception.
    EXPECT_EQ(site::find_output(only.path() / "missing" / "clip"), std::nullopt);
}

TEST(SiteStreams, WhatTheToolWouldFetchDecidesTheKindOfStreams) {
    // The address ends in the protocol name, so a later check can tell from the address which
    // entry a stream was built from.
    auto entry = [](const char* protocol, const char* vcodec, const char* acodec) {
        return json{{"protocol", protocol},
                    {"url", std::string("https://cdn.example/") + protocol},
                    {"vcodec", vcodec},
                    {"acodec", acodec},
                    {"ext", "mp4"}};
    };
    // Covers three ways a fragment can be given: a path to join to the base address, an address of
    // its own on another host, and a path with a byte range. There is no acodec key at all.
    auto dash = json{{"protocol", "http_dash_segments"},
                     {"fragment_base_url", "https://cdn.example/d/"},
                     {"ext", "webm"},
                     {"vcodec", "vp9"},
                     {"fragments",
                      {{{"path", "init.webm"}},
                       {{"url", "https://other.example/1.webm"}, {"duration", 2.5}},
                       {{"path", "2.webm"}, {"byte_range", {{"start", 100}, {"end", 200}}}}}}};
    struct Case {
        const char* what;
        json answer;
        // The position in the result's variant type, so reordering its alternatives changes the
        // meaning of every number in this table.
        std::size_t index;  // Direct, Unusable, streams
    };
    // The whole answer is judged together. One HLS entry makes it a list of streams, even with a
    // plain file beside it, and one unsupported protocol such as f4m makes all of it unusable. An
    // entry without a protocol or without an address is unusable too.
    const Case cases[] = {
        {"two https formats",
         {{"requested_formats", {entry("https", "avc1", "none"), entry("https", "none", "mp4a")}}},
         0},
        {"one plain format without requested formats", entry("http", "avc1", "mp4a"), 0},
        {"two HLS playlists",
         {{"requested_formats", {entry("m3u8_native", "avc1", "none"), entry("m3u8", "none", "mp4a")}}},
         2},
        {"a plain file beside an HLS playlist",
         {{"requested_formats", {entry("https", "avc1", "none"), entry("m3u8_native", "none", "mp4a")}}},
         2},
        {"fragments beside another protocol",
         {{"requested_formats", {dash, entry("f4m", "none", "mp4a")}}},
         1},
        {"no protocol at all", json{{"url", "https://cdn.example/x"}}, 1},
        {"an HLS entry without an address", json{{"protocol", "m3u8_native"}}, 1},
        {"an empty requested list reads the answer itself",
         {{"requested_formats", json::array()}, {"protocol", "https"}},
         0},
        {"not an object", json::array(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(site::parse_streams(c.answer).streams.index(), c.index);
    }

    auto read =
        site::parse_streams({{"requested_formats", {dash, entry("m3u8_native", "none", "mp4a.40.2")}}});
    // Alternative 2 is the list of streams. std::get throws if the answer was read as another
    // kind, which fails the test here.
    const auto& streams = std::get<2>(read.streams);
    ASSERT_EQ(streams.size(), 2u);
    const auto& fragments = std::get<site::SiteStream::Fragments>(streams[0].source);
    EXPECT_EQ(fragments.ext, "webm");
    ASSERT_EQ(fragments.list.size(), 3u);
    EXPECT_EQ(fragments.list[0].url, "https://cdn.example/d/init.webm");
    EXPECT_EQ(fragments.list[1].url, "https://other.example/1.webm") << "a fragment's own address wins";
    EXPECT_EQ(fragments.list[1].duration, 2.5);
    // Bytes 100 up to but not including 200 become the inclusive range 100 to 199, which is 100
    // bytes.
    EXPECT_EQ(fragments.list[2].range, (jorv::media::ByteRange{100, 199})) << "the tool's end is exclusive";
    // The missing acodec does not matter here. The other stream, whose vcodec is "none", is the
    // one marked audio-only.
    EXPECT_FALSE(streams[0].audio_only);
    EXPECT_EQ(streams[0].codecs, "vp9");
    EXPECT_TRUE(streams[1].audio_only);
    EXPECT_EQ(streams[1].codecs, "mp4a.40.2");
    EXPECT_EQ(std::get<site::SiteStream::Hls>(streams[1].source).url, "https://cdn.example/m3u8_native");

    auto broken = dash;
    // One unusable fragment must reject the whole stream, since skipping it would leave a gap in
    // the file.
    broken["fragments"].push_back(json{{"duration", 1}});
    EXPECT_FALSE(site::stream_of(broken)) << "a fragment with neither address nor path";
}

TEST(SiteStreams, HeadersCookiesAndTheAnswersOwnFields) {
    // The numeric X-Count header is to be dropped, and so are the cookie attributes Path, HttpOnly
    // and Domain, which leaves only a=1 and b=2.
    json first = {{"protocol", "m3u8_native"},
                  {"url", "https://cdn.example/v.m3u8"},
                  {"tbr", 1234.5},
                  {"http_headers", {{"User-Agent", "UA"}, {"Accept", "*/*"}, {"X-Count", 3}}},
                  {"cookies", "a=1; Path=/; HttpOnly; b=2; Domain=.example"}};
    // This entry's own cookie must not appear in the result, since headers are taken from the
    // first entry only.
    json second = {{"protocol", "m3u8_native"}, {"url", "https://cdn.example/a.m3u8"}, {"cookies", "c=3"}};
    // Duration and ext come from the answer itself, while the address checked below is that of the
    // first entry.
    auto read =
        site::parse_streams({{"requested_formats", {first, second}}, {"duration", 12.5}, {"ext", "mkv"}});
    EXPECT_EQ(read.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Accept", "*/*"}, {"User-Agent", "UA"}, {"Cookie", "a=1; b=2"}}))
        << "the first entry's text headers, by name, then its cookie pairs";
    EXPECT_EQ(read.url, "https://cdn.example/v.m3u8");
    EXPECT_EQ(read.duration, 12.5);
    EXPECT_EQ(read.ext, "mkv");
    EXPECT_FALSE(read.info);
    // tbr is in kbit/s, so 1234.5 becomes 1234500 bits per second, and the fraction must not be
    // lost before multiplying.
    EXPECT_EQ(std::get<2>(read.streams)[0].bandwidth, 1234500u);

    // Without requested_formats the answer serves as its own single entry, so the address comes
    // from its top level. A duration of the wrong type is ignored and does not spoil the other
    // fields.
    auto bare =
        site::parse_streams({{"protocol", "https"}, {"url", "https://cdn.example/f.mp4"}, {"duration", "x"}});
    EXPECT_TRUE(bare.headers.empty());
    EXPECT_FALSE(bare.duration) << "a duration that is not a number";
    EXPECT_EQ(bare.url, "https://cdn.example/f.mp4");
}
