// The player's reading of ffprobe reports, its ffmpeg argument lists and its WebVTT cues.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/play/remux.hpp"

namespace jorv::core::play::remux {
namespace {

using nlohmann::json;

// Wraps one stream object in the smallest report parse_probe can read: a 60 s format block and a
// streams array of one. The stream is taken by value, so the caller's table entry stays as it was
// written.
json report_of(json stream) {
    // A case that names no codec_type counts as video; the audio cases set theirs, and value()
    // then hands it back unchanged.
    stream["codec_type"] = stream.value("codec_type", "video");
    return json{{"format", {{"duration", "60.000000"}}}, {"streams", json::array({stream})}};
}

// Runs a single stream through parse_probe and gives the codec string of whichever list it landed
// in, video first. A nullopt can mean that the stream was dropped or that it was kept without a
// string; the two are not told apart here.
std::optional<std::string> codec_of(json stream) {
    auto p = parse_probe(report_of(std::move(stream)), false);
    if (p.video) return p.video->codec_string;
    if (!p.audio.empty()) return p.audio[0].codec_string;
    return std::nullopt;
}

// Checks the RFC 6381 style strings a browser is asked about, including what fills the gap when
// ffprobe leaves out or garbles a profile or level.
TEST(ParseProbe, CodecStrings) {
    struct Case {
        json stream;
        std::optional<std::string> expected;
    };
    // H.264 puts profile and level in hex: High is 64 and level 40 is 28, so avc1.640028. A 10-bit
    // pixel format overrides the profile name (6E), level -99 falls back to 40, and level 300 is
    // written as 12C, one digit longer than usual. HEVC keeps the level in decimal, with 120 when
    // there is none, and 10-bit pixels turn Main into 2.4. Dolby Vision profile 5 gets dvh1, with
    // level 06 by default, while profile 8 stays hvc1. A numeric AAC profile is one less than its
    // object type, so "4" gives 40.5.
    const std::vector<Case> cases{
        {{{"codec_name", "h264"}, {"profile", "High"}, {"level", 40}, {"pix_fmt", "yuv420p"}}, "avc1.640028"},
        {{{"codec_name", "h264"}, {"profile", "High"}, {"level", 40}, {"pix_fmt", "yuv420p10le"}},
         "avc1.6E0028"},
        {{{"codec_name", "h264"}, {"profile", "High"}, {"level", -99}}, "avc1.640028"},
        {{{"codec_name", "h264"}, {"profile", "Constrained Baseline"}, {"level", 30}}, "avc1.42E01E"},
        {{{"codec_name", "h264"}, {"profile", "Main"}, {"level", 31}}, "avc1.4D001F"},
        {{{"codec_name", "h264"}, {"profile", "244"}, {"level", 300}}, "avc1.F40012C"},
        {{{"codec_name", "hevc"}, {"profile", "Main 10"}, {"level", 150}}, "hvc1.2.4.L150.B0"},
        {{{"codec_name", "hevc"}, {"profile", "Main"}, {"pix_fmt", "yuv420p"}}, "hvc1.1.6.L120.B0"},
        {{{"codec_name", "hevc"}, {"profile", "Main"}, {"pix_fmt", "yuv420p10le"}, {"level", 93}},
         "hvc1.2.4.L93.B0"},
        {{{"codec_name", "hevc"}, {"side_data_list", json::array({{{"dv_profile", 5}, {"dv_level", 9}}})}},
         "dvh1.05.09"},
        {{{"codec_name", "hevc"}, {"side_data_list", json::array({{{"dv_profile", 5}}})}}, "dvh1.05.06"},
        {{{"codec_name", "hevc"}, {"level", 120}, {"side_data_list", json::array({{{"dv_profile", 8}}})}},
         "hvc1.1.6.L120.B0"},
        {{{"codec_name", "vp9"}, {"profile", "Profile 2"}, {"pix_fmt", "yuv420p10le"}}, "vp09.02.50.10"},
        {{{"codec_name", "vp9"}, {"profile", "Profile x"}}, "vp09.00.50.08"},
        {{{"codec_name", "av1"}, {"pix_fmt", "yuv420p"}}, "av01.0.08M.08"},
        {{{"codec_type", "audio"}, {"codec_name", "aac"}, {"profile", "HE-AACv2"}}, "mp4a.40.29"},
        {{{"codec_type", "audio"}, {"codec_name", "aac"}, {"profile", "4"}}, "mp4a.40.5"},
        {{{"codec_type", "audio"}, {"codec_name", "aac"}, {"profile", "LC"}}, "mp4a.40.2"},
        {{{"codec_type", "audio"}, {"codec_name", "mp3"}}, "mp4a.6b"},
        {{{"codec_type", "audio"}, {"codec_name", "ac3"}}, "ac-3"},
        {{{"codec_type", "audio"}, {"codec_name", "eac3"}}, "ec-3"},
        {{{"codec_type", "audio"}, {"codec_name", "dts"}}, std::nullopt},
    };
    // codec_of gets a copy, so the dump printed on a mismatch is the stream as the table has it,
    // without the added codec_type.
    for (const auto& c : cases) EXPECT_EQ(codec_of(c.stream), c.expected) << c.stream.dump();
}

// One report holds a stream of each sort, so that the choice of the video stream and the reading
// of tags and flags are tested together, followed by durations and a report of the wrong shape.
TEST(ParseProbe, StreamsFlagsAndDuration) {
    // Stream 0 is cover art, marked by attached_pic, and stream 2 is a second real video. The 1.0
    // in stream 1 and the two "und" tags are there to be read as not set.
    auto report = json::parse(R"({
      "format": {"duration": "N/A"},
      "streams": [
        {"index": 0, "codec_type": "video", "codec_name": "mjpeg", "disposition": {"attached_pic": 1}},
        {"index": 1, "codec_type": "video", "codec_name": "h264", "color_transfer": "smpte2084",
         "disposition": {"default": 1.0}},
        {"index": 2, "codec_type": "video", "codec_name": "hevc"},
        {"index": 3, "codec_type": "audio", "codec_name": "ac3", "channels": 6,
         "tags": {"language": "und", "title": "Surround"}, "disposition": {"default": 1, "comment": 1}},
        {"index": 4, "codec_type": "subtitle", "codec_name": "subrip",
         "tags": {"language": "eng", "title": "und"}, "disposition": {"forced": 1, "hearing_impaired": 1}},
        {"index": 5, "codec_type": "subtitle", "codec_name": "hdmv_pgs_subtitle",
         "disposition": {"visual_impaired": 1}},
        {"index": 6, "codec_type": "data"}
      ]})");
    auto p = parse_probe(report, true);
    // "N/A" is what ffprobe prints when it knows no length, and it must not become a number.
    EXPECT_FALSE(p.duration);
    EXPECT_TRUE(p.can_encode_video);
    ASSERT_TRUE(p.video);
    // Index 1 shows both rules: the cover art before it is skipped, and the later HEVC stream does
    // not replace it.
    EXPECT_EQ(p.video->index, 1u);
    // The disposition was the float 1.0; the integer 1 is what counts as set, as the audio stream
    // shows.
    EXPECT_FALSE(p.video->is_default);
    EXPECT_EQ(p.video->hdr, "HDR10");
    ASSERT_EQ(p.audio.size(), 1u);
    EXPECT_EQ(p.audio[0].channels, 6u);
    // The language "und" stands for undetermined and is treated as no language at all.
    EXPECT_FALSE(p.audio[0].language);
    EXPECT_EQ(p.audio[0].title, "Surround");
    EXPECT_TRUE(p.audio[0].is_default);
    EXPECT_TRUE(p.audio[0].commentary);
    ASSERT_EQ(p.subtitles.size(), 2u);
    EXPECT_EQ(p.subtitles[0].language, "eng");
    // The same goes for a title that says "und", although the language next to it is a real one.
    EXPECT_FALSE(p.subtitles[0].title);
    EXPECT_TRUE(p.subtitles[0].text && p.subtitles[0].forced && p.subtitles[0].sdh);
    // PGS subtitles are pictures, so they are listed but not marked as text, which is what a
    // WebVTT conversion would need.
    EXPECT_FALSE(p.subtitles[1].text);
    EXPECT_TRUE(p.subtitles[1].described);

    // Zero, negative, infinite, half numeric and empty durations all come out as unknown, so later
    // arithmetic has no such length to deal with.
    for (auto d : {"0", "-1", "inf", "12abc", ""})
        EXPECT_FALSE(parse_probe(json{{"format", {{"duration", d}}}}, false).duration) << d;
    EXPECT_EQ(parse_probe(json{{"format", {{"duration", "5025.5"}}}}, false).duration, 5025.5);
    // A streams field that is a string instead of an array reads as no streams and does not throw.
    auto empty = parse_probe(json::parse(R"({"streams": "none"})"), false);
    EXPECT_FALSE(empty.video);
    EXPECT_TRUE(empty.audio.empty());
}

// Joins the arguments with single spaces so that a whole list compares as one line. The boundaries
// are lost: an argument that held a space would look like two.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Compares whole command lines, since the order matters to ffmpeg: options before -i act on the
// input, those after it on the next output.
TEST(RemuxArgs, Table) {
    const std::string head = "-hide_banner -loglevel error -nostdin";
    // The output goes to a pipe, which cannot be rewound to fill in an index, so the MP4 starts
    // with an empty moov and carries its timing in fragments. The fragment duration is in
    // microseconds: 2000000 is 2 s.
    const std::string tail =
        "-copyts -start_at_zero -avoid_negative_ts make_non_negative -use_editlist 0 -f mp4 -movflags "
        "frag_keyframe+empty_moov+default_base_moof+frag_discont -frag_duration 2000000 -flush_packets 1 "
        "pipe:1";
    // The width is capped at 1920 without enlarging smaller pictures, and -2 picks a height that
    // keeps the shape and is even, as yuv420p requires. The inner quotes belong to the filter
    // text: without them ffmpeg would take the comma inside min() for the start of another filter.
    const std::string x264 =
        "-c:v libx264 -preset veryfast -profile:v high -level:v 4.0 -b:v 6M -g 60 -vf "
        "scale='min(1920,iw)':-2,format=yuv420p";
    struct Case {
        RemuxRequest request;
        std::string expected;
    };
    // Builds the common part of a request; a stream given as nullopt is left out of the output.
    auto req = [](double start, std::optional<std::uint32_t> v, std::optional<std::uint32_t> a) {
        RemuxRequest r;
        r.start = start;
        r.video_stream = v;
        r.audio_stream = a;
        return r;
    };
    // Takes the request by value, lets f change it and returns it, so a table row can stay a
    // single expression.
    auto with = [](RemuxRequest r, auto f) {
        f(r);
        return r;
    };
    // A start of 0 adds no -ss, while 12.5 is printed with three decimals ahead of -i. A missing
    // stream loses both its -map and its codec option. Copied HEVC is tagged hvc1 unless the
    // request names a tag.
    const std::vector<Case> cases{
        {req(0, 0, 1), head + " -i IN -map 0:0 -map 0:1 -sn -dn -c:v copy -c:a copy " + tail},
        {req(12.5, 0, std::nullopt), head + " -ss 12.500 -i IN -map 0:0 -sn -dn -c:v copy " + tail},
        {req(0, std::nullopt, 2), head + " -i IN -map 0:2 -sn -dn -c:a copy " + tail},
        {with(req(0, 0, std::nullopt), [](auto& r) { r.video_codec = "hevc"; }),
         head + " -i IN -map 0:0 -sn -dn -c:v copy -tag:v hvc1 " + tail},
        {with(req(0, 0, std::nullopt),
              [](auto& r) {
                  r.video_codec = "hevc";
                  // A tag in the request replaces hvc1, and dvh1 also brings -strict unofficial
                  // with it.
                  r.video_tag = "dvh1";
              }),
         head + " -i IN -map 0:0 -sn -dn -c:v copy -tag:v dvh1 -strict unofficial " + tail},
        {with(req(0, 0, std::nullopt),
              [](auto& r) {
                  r.video_codec = "hevc";
                  // Once the video is encoded the output is H.264, so the source's codec must no
                  // longer add an hvc1 tag.
                  r.encode_video = true;
              }),
         head + " -i IN -map 0:0 -sn -dn " + x264 + " " + tail},
        {with(req(0, std::nullopt, 1), [](auto& r) { r.encode_audio = true; }),
         head + " -i IN -map 0:1 -sn -dn -c:a aac -b:a 192k -ac 2 " + tail},
        {with(req(0, std::nullopt, 1),
              [](auto& r) {
                  r.encode_audio = true;
                  // A source with no known channels is encoded as mono: -ac 0 would not be a
                  // usable layout.
                  r.audio_channels = 0;
              }),
         head + " -i IN -map 0:1 -sn -dn -c:a aac -b:a 192k -ac 1 " + tail},
        {with(req(0, std::nullopt, 1),
              [](auto& r) {
                  r.encode_audio = true;
                  // Three channels are raised to six, and the bit rate goes from 192k to 384k with
                  // them.
                  r.audio_channels = 3;
              }),
         head + " -i IN -map 0:1 -sn -dn -c:a aac -b:a 384k -ac 6 " + tail},
        {with(req(0, std::nullopt, 1),
              [](auto& r) {
                  r.encode_audio = true;
                  // Eight channels are brought down to the same six, so this is the widest layout
                  // in the table.
                  r.audio_channels = 8;
              }),
         head + " -i IN -map 0:1 -sn -dn -c:a aac -b:a 384k -ac 6 " + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(remux_args("IN", c.request, {})), c.expected);

    // Each subtitle becomes a further output after pipe:1 with its own -map, codec and file. The
    // -y matters because ffmpeg would otherwise refuse to write over a file left there, as
    // -nostdin keeps it from asking.
    auto subs =
        remux_args("IN", req(0, 0, std::nullopt), {{3, "/d/play/12-7-3.vtt"}, {5, "/d/play/12-7-5.vtt"}});
    EXPECT_TRUE(
        joined(subs).ends_with("pipe:1 -map 0:3 -c:s webvtt -f webvtt -flush_packets 1 -y /d/play/12-7-3.vtt"
                               " -map 0:5 -c:s webvtt -f webvtt -flush_packets 1 -y /d/play/12-7-5.vtt"));
}

TEST(Cues, TimesAndBlocks) {
    // Both clock forms add up to the same value: 1 * 60 + 2.5 = 62.5 s, with the hours optional.
    EXPECT_EQ(parse_time("00:01:02.500"), 62.5);
    EXPECT_EQ(parse_time("01:02.5"), 62.5);
    EXPECT_EQ(parse_time(" 7.25 "), 7.25);
    // SubRip's comma is refused, and so is the empty field below; neither is read as a partial
    // time.
    EXPECT_FALSE(parse_time("00:00:01,000"));
    EXPECT_FALSE(parse_time("00::01"));

    // The blocks cover CRLF line ends, settings after the end time, a numbered cue, a cue whose
    // text is nothing but tags, comma times and a note. The last cue has no blank line after it
    // and still counts.
    auto cues = parse_cues(
        "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.500 align:start\r\n<i>Hello</i> &amp; bye\r\n\r\n"
        "1\n00:00:05.000 --> 00:00:06.000\nA\nB\n\n"
        "00:00:07.000 --> 00:00:08.000\n<c.yellow></c>\n \n\n"
        "00:00:01,000 --> 00:00:02,000\ncomma\n\n"
        "NOTE a note\n\n"
        "00:00:09.000 --> 00:00:10.000\nx&amp;nbsp;y &amp;lt;b&gt; <open\n&nbsp;\n2 > 1");
    // Of the six blocks after the header, the tag-only cue, the comma times and the note are
    // dropped.
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].start, 1.0);
    EXPECT_EQ(cues[0].end, 2.5);
    EXPECT_EQ(cues[0].text, "Hello & bye");
    EXPECT_EQ(cues[1].text, "A\nB");
    // Tags are removed before entities are decoded, or the decoded <b> would vanish too. Decoding
    // &amp; first turns &amp;nbsp; into a space. The unclosed "<open" is cut to the end of its own
    // line, the line holding just &nbsp; is dropped as blank, and the > in "2 > 1" stays.
    EXPECT_EQ(cues[2].text, "x y <b> \n2 > 1");
}

// Follows a growing file over several reads. The second argument is the file offset of the text
// given, and next is the offset at which the following read should start.
TEST(Cues, WhatAReadTakesWhileFfmpegWrites) {
    // Only the header so far.
    auto header = complete_cues("WEBVTT\n\n", 100);
    EXPECT_TRUE(header.cues.empty());
    // The header is 8 bytes long, so a read that began at 100 goes on at 108.
    EXPECT_EQ(header.next, 108u);

    // ffmpeg's cues: a blank line, then timing and text; the last one never gets its closing blank line.
    std::string file =
        "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nfirst\n\n00:00:03.000 --> 00:00:04.000\nsecond\n";
    // The second cue ends in a line end but no blank line. It is handed out at once, yet next
    // stays at its start, since another line of text could still be added to it.
    auto first = complete_cues(file, 0);
    ASSERT_EQ(first.cues.size(), 2u);
    EXPECT_EQ(first.cues[1].text, "second");
    EXPECT_EQ(first.next, file.find("00:00:03"));

    // A cue still being written (no line end yet) is left for the next read.
    auto part = complete_cues(file + "\n00:00:05.000 --> 00:00:0", 0);
    // The blank line after the second cue has come by now, so next moves past it and the
    // unfinished third timing line is what remains.
    EXPECT_EQ(part.cues.size(), 2u);
    const auto whole = file + "\n00:00:05.000 --> 00:00:06.000\nthird\n";
    // The next read starts at the returned offset and passes that same offset as its base, which
    // keeps positions relative to the whole file.
    auto rest = std::string_view(whole).substr(part.next);
    auto later = complete_cues(rest, part.next);
    ASSERT_EQ(later.cues.size(), 1u);
    EXPECT_EQ(later.cues[0].text, "third");

    // Nothing complete: the position stays.
    auto none = complete_cues("00:00:05.000 --> 00:00", 40);
    EXPECT_TRUE(none.cues.empty());
    // Moving past the 40 here would lose the beginning of a cue whose rest is yet to be written.
    EXPECT_EQ(none.next, 40u);
}

TEST(ErrorLine, LastNonBlankLine) {
    // Trailing blank lines and the carriage return are skipped, and the chosen line is trimmed on
    // both sides.
    EXPECT_EQ(last_error_line("first\r\n  [matroska] EBML header parsing failed  \r\n\n  \n"),
              "[matroska] EBML header parsing failed");
    // With nothing but white space there is still a message to show.
    EXPECT_EQ(last_error_line(" \n\n"), "ffmpeg stopped");
    EXPECT_EQ(last_error_line(""), "ffmpeg stopped");
}

}  // namespace
}  // namespace jorv::core::play::remux
