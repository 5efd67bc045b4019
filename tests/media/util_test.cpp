// The media side's small rules as tables: error texts, addresses, headers across hosts, Retry-After,
// durations, byte ranges, cookies, codec tests and labels.
#include <gtest/gtest.h>

#include "media/error.hpp"
#include "media/labels.hpp"
#include "media/model.hpp"
#include "media/util.hpp"

using namespace jorv::media;
using jorv::common::url::Url;

namespace {
// The parse result is dereferenced unchecked, so callers may pass only addresses that parse.
// Expectations about bad addresses call util::parse_url or join_url and look at the result
// themselves.
Url url(std::string_view s) {
    return *jorv::common::url::parse(s);
}
}  // namespace

// Each row pairs an error made by its factory with the whole text display() gives. http, parse,
// ffmpeg and io put a prefix before the detail they were given, while other shows its detail bare.
TEST(MediaError, DisplayTexts) {
    const std::pair<MediaError, std::string> cases[] = {
        {MediaError::http("u: HTTP 404"), "HTTP error: u: HTTP 404"},
        {MediaError::parse("not an HLS playlist (missing #EXTM3U)"),
         "could not parse the playlist: not an HLS playlist (missing #EXTM3U)"},
        {MediaError::encrypted(),
         "this stream is encrypted (DRM or AES); Jorv does not download protected streams"},
        {MediaError::live(), "live streams are not supported yet"},
        {MediaError::no_variant(), "no playable variant found"},
        {MediaError::no_ffmpeg(), "ffmpeg is needed to merge audio and video but was not found"},
        {MediaError::ffmpeg("exit 1"), "ffmpeg failed: exit 1"},
        {MediaError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "I/O error: No such file or directory"},
        {MediaError::cancelled(), "cancelled"},
        {MediaError::other("yt-dlp failed"), "yt-dlp failed"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(MediaUtil, ParseAndJoinAddresses) {
    auto base = url("http://h/a/list.m3u8?x=1");
    EXPECT_EQ(join_url(base, "seg1.ts")->href(), "http://h/a/seg1.ts");
    // White space around a reference is trimmed before it is resolved. The leading slash then
    // starts from the root of the host, so the base's /a/ is gone.
    EXPECT_EQ(join_url(base, " /b/seg.ts\n")->href(), "http://h/b/seg.ts");
    EXPECT_EQ(join_url(base, "https://o/x")->href(), "https://o/x");
    // U+3000 is the ideographic space, so trimming has to cover Unicode white space and not just
    // the ASCII kind.
    EXPECT_EQ(util::parse_url("\u3000http://h/\u3000")->href(), "http://h/");
    // The message quotes the trimmed text with its inner quote and tab escaped, which keeps odd
    // input readable on one line.
    auto bad = util::parse_url(" seg\"1\t.ts ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "could not parse the playlist: bad URL \"seg\\\"1\\t.ts\": relative URL without a base");
    // detail() is the message without the prefix that display() adds. The reference has its own
    // scheme, so the base cannot rescue the unclosed IPv6 bracket.
    EXPECT_EQ(join_url(base, "http://[::1").error().detail(),
              "bad URL \"http://[::1\": invalid IPv6 address");
}

// A piece's or a playlist's credentials follow the one origin rule of core: scheme, host and port, so
// neither another port of the same host nor plain http under an https page gets them.
TEST(MediaUtil, CredentialsStayOnTheirOrigin) {
    jorv::core::http::HeaderMap h;
    h.set("Cookie", "a=1");
    h.set("Authorization", "Basic x");
    h.set("Proxy-Authorization", "Basic y");
    // The control: an ordinary header has to survive each move, so a filter that dropped
    // everything would fail too.
    h.set("User-Agent", "ua");
    struct Case {
        const char *owner, *target;
        bool kept;
    } cases[] = {
        {"https://h/p", "https://H:443/q?x", true},
        {"http://h/p", "http://h:80/other", true},
        {"http://[::1]:8080/a", "http://[::1]:8080/b", true},
        {"https://h:8443/p", "http://h:8443/p", false},  // https to http on one host and port
        {"https://127.0.0.1:4000/", "http://127.0.0.1:4001/", false},
        {"http://h/p", "https://h/p", false},
        {"http://h:1/p", "http://h:2/p", false},
        {"http://h/p", "http://cdn.h/q", false},
        {"http://h/p", "http://localhost/q", false},
        {"http://h/p", "file:///etc/passwd", false},
    };
    // Each row runs through core's rule, which takes addresses from address_of, and through the
    // media helper, which takes the URLs. Holding both to one expectation keeps the two from
    // drifting apart.
    for (const auto& c : cases) {
        auto owner = url(c.owner), target = url(c.target);
        auto core_rule = jorv::core::http::headers_for(h, jorv::core::http::address_of(owner),
                                                       jorv::core::http::address_of(target));
        auto moved = util::headers_for(h, owner, target);
        for (const auto* sent : {&core_rule, &moved}) {
            for (const char* name : {"Cookie", "Authorization", "Proxy-Authorization"})
                EXPECT_EQ(sent->contains(name), c.kept) << name << ": " << c.owner << " -> " << c.target;
            EXPECT_EQ(*sent->get("User-Agent"), "ua") << c.owner << " -> " << c.target;
        }
    }
}

// The value is either a count of seconds or an HTTP date measured against now. A date already past
// gives 0, which is a valid wait and differs from the empty result for an unreadable value.
TEST(MediaUtil, RetryAfter) {
    using namespace std::chrono;
    // A fixed clock, 1 March 2024 at 12:00:00 UTC, makes the dates exact: 12:00:10 is 10 seconds
    // away, and 11:00:00 lies an hour back and gives 0.
    auto now = sys_days(year(2024) / 3 / 1) + hours(12);
    // 18446744073709551616 is 2^64, one more than the result type holds, and is refused rather
    // than wrapped or clamped. Day and month names match in either case, but GMT must be in
    // capitals.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"120", 120},
        {" +7 ", 7},
        {"-5", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"Fri, 01 Mar 2024 12:00:10 GMT", 10},
        {"fri, 01 mar 2024 12:00:10 GMT", 10},
        {"Sun, 01 Mar 2024 12:00:10 GMT", 10},  // the weekday is not examined
        {"Fri, 01 Mar 2024 11:00:00 GMT", 0},
        {"01 Mar 2024 12:00:10 GMT", std::nullopt},
        {"Fri, 01 Mar 2024 12:00:10 gmt", std::nullopt},
        {"Fri, 01 Mar 2024 12:00:10 UTC", std::nullopt},
        {"Friday, 01-Mar-24 12:00:10 GMT", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& [value, seconds] : cases) EXPECT_EQ(util::retry_after(value, now), seconds) << value;
}

// Calendar units have fixed lengths: a month is 30 days and a year 365. So P2M is 2 × 30 × 86400 =
// 5184000, and P1DT12H is 86400 + 43200 = 129600.
TEST(MediaUtil, IsoDurations) {
    // The T decides which units are allowed: hours before it (P1H) and days after it (PT1D) are
    // refused, and M is months before it and minutes after it. At least one number with its unit
    // is needed, so P and PT alone give nothing.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"PT1H2M3.5S", 3723.5},
        {"P1DT12H", 129600},
        {"-PT30S", -30},
        {"PT1,5S", 1.5},
        {"P2M", 5184000},
        {" P1W ", 604800},
        {"P1Y", 31536000},
        {"PT0S", 0},
        {"P1H", std::nullopt},
        {"PT", std::nullopt},
        {"P", std::nullopt},
        {"PT5", std::nullopt},
        {"P1TS", std::nullopt},
        {"PT1D", std::nullopt},
        {"PT1.2.3S", std::nullopt},
        {"1S", std::nullopt},
        {"PTxS", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_iso_duration(text), seconds) << text;
}

// Both ends are inclusive, so 5-5 is one byte. An empty outer optional means the text is no range,
// while an empty inner one means the range is open to the end.
TEST(MediaUtil, ByteRanges) {
    using R = std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;
    // A plus sign is accepted on the first number but not on the second. The limits are exact:
    // 2^64 - 1 fits at both ends and 2^64 is refused.
    const std::pair<const char*, R> cases[] = {
        {"100-199", R({100, 199})},
        {" 100 - ", R({100, std::nullopt})},
        {"+5-5", R({5, 5})},
        {"-199", std::nullopt},
        {"0x10-20", std::nullopt},
        {"200-100", std::nullopt},  // a last byte before the first is no range
        {"1-+2", std::nullopt},
        {"100", std::nullopt},
        {"18446744073709551616-", std::nullopt},
        {"18446744073709551615-18446744073709551615", R({UINT64_MAX, UINT64_MAX})},
    };
    for (const auto& [text, range] : cases) EXPECT_EQ(parse_byte_range(text), range) << text;
}

// Attribute names are matched whole and in any case, so DOMAIN is dropped but path2 stays.
TEST(MediaUtil, CookiePairs) {
    // b=2 stands between attributes, so the filter has to look at each piece instead of stopping
    // at the first attribute.
    EXPECT_EQ(
        cookie_pairs("a=1; Path=/; HttpOnly;  b=2 ;SameSite=Lax; DOMAIN=.h; Max-Age=5; expires=x; secure"),
        (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(cookie_pairs("path2=x; =y"), (std::vector<std::string>{"path2=x", "=y"}));
}

// The extension of the path decides, in any case and without the query: A.MP4?x=y.ts is Mp4
// although the address ends in .ts. A missing or unknown extension falls back to Ts.
TEST(MediaUtil, ContainerOfSegmentAddress) {
    const std::pair<const char*, Container> cases[] = {
        {"http://h/a.ts", Container::Ts},          {"http://h/a.aac", Container::Adts},
        {"http://h/a.m4s", Container::Mp4},        {"http://h/a.webm", Container::WebM},
        {"http://h/A.MP4?x=y.ts", Container::Mp4}, {"http://h/a.mp3", Container::Mp3},
        {"http://h/a.adts", Container::Adts},      {"http://h/a.cmfv", Container::Mp4},
        {"http://h/seg", Container::Ts},           {"http://h/a.jpeg", Container::Ts},
        {"http://h/a.mpeg4", Container::Ts},
    };
    for (const auto& [u, c] : cases) EXPECT_EQ(from_segment_url(url(u)), c) << u;
}

TEST(MediaLabels, CodecTests) {
    // mp3 and mp4 differ in one character, and mp4a is audio where a bare mp4 is not, so a loose
    // prefix test would get one of them wrong.
    EXPECT_TRUE(is_audio_codec("mp3"));
    EXPECT_FALSE(is_audio_codec("mp4"));
    EXPECT_TRUE(is_audio_codec(" MP4A.40.2 "));
    EXPECT_TRUE(is_audio_codec("vorbis"));
    // The beginning of a known name is not enough.
    EXPECT_FALSE(is_audio_codec("vorb"));
    EXPECT_EQ(audio_codec("avc1.640028, mp4a.40.2"), "mp4a.40.2");
    EXPECT_EQ(audio_codec("avc1.640028"), std::nullopt);
    // The subtitle entry is neither audio nor video and is passed over, so the second entry is the
    // answer.
    EXPECT_EQ(video_codec("stpp.ttml.im1t,hvc1.1.6.L93.90"), "hvc1.1.6.L93.90");
    EXPECT_EQ(video_codec(" ,mp4a.40.2,wvtt"), std::nullopt);
    EXPECT_EQ(video_codec("vp9"), "vp9");  // short and not audio: video
    EXPECT_FALSE(has_video_codec("mp4a.40.2,ec-3"));
}

TEST(MediaLabels, VideoAndAudioLabels) {
    EXPECT_EQ(video_label(1080, true, 5200000, "avc1.640028,mp4a.40.2"),
              "1080p \u00b7 5.2 Mbps \u00b7 avc1.640028");
    // A bandwidth of 0 counts as unknown even with its flag set, and a label left with no parts
    // becomes "Default".
    EXPECT_EQ(video_label(std::nullopt, true, 0, std::nullopt), "Default");
    EXPECT_EQ(video_label(720, true, 640000, "mp4a.40.2"), "720p \u00b7 640 kbps");
    // The unit is chosen before rounding: 999600 is below a million, so it is shown in kbps, and
    // 999.6 then rounds to 1000.
    EXPECT_EQ(video_label(std::nullopt, true, 999600, std::nullopt), "1000 kbps");
    EXPECT_EQ(video_label(std::nullopt, true, 1000000, std::nullopt), "1.0 Mbps");
    // With the flag false the number is ignored, whatever it holds.
    EXPECT_EQ(video_label(std::nullopt, false, 2500000, std::nullopt), "Default");
    EXPECT_EQ(video_label(std::nullopt, true, 2500000, std::nullopt), "2.5 Mbps");

    // One optional bandwidth stands for the separate flag and value audio_label takes; the loop
    // below splits it.
    struct Case {
        std::optional<std::string> name, lang, codecs;
        std::optional<std::uint64_t> bandwidth;
        std::string label;
    };
    // A given name wins over the language's own, and an empty one counts as absent. The tag is
    // shown trimmed but otherwise as written, while its lookup ignores case and region: pt_BR
    // finds Portuguese. Unknown tags keep "Audio" with the tag in brackets, but und shows no tag.
    const Case cases[] = {
        {"", "en", "mp4a.40.2", std::nullopt, "English (en) \u00b7 AAC"},
        {std::nullopt, "und", "mp4a.40.2", std::nullopt, "Audio \u00b7 AAC"},
        {"Director", "fr-CA", "mp4a.40.2", std::nullopt, "Director (fr-CA) \u00b7 AAC"},
        {"Commentary", "en", std::nullopt, std::nullopt, "Commentary (en)"},
        {std::nullopt, "pt_BR", std::nullopt, std::nullopt, "Portuguese (pt_BR)"},
        {std::nullopt, "xx", std::nullopt, std::nullopt, "Audio (xx)"},
        {std::nullopt, "GER", std::nullopt, std::nullopt, "German (GER)"},
        {std::nullopt, " nob ", std::nullopt, std::nullopt, "Norwegian (nob)"},
        {std::nullopt, "engl", std::nullopt, std::nullopt, "Audio (engl)"},
        {std::nullopt, std::nullopt, "ec-3", 128000, "Audio \u00b7 E-AC-3 \u00b7 128 kbps"},
        {std::nullopt, std::nullopt, "mp4a.40.34", std::nullopt, "Audio \u00b7 MP3"},
        {std::nullopt, std::nullopt, "mp4a.6B", std::nullopt, "Audio \u00b7 MP3"},
        {std::nullopt, std::nullopt, "dtsx", std::nullopt, "Audio \u00b7 DTS"},
        {std::nullopt, std::nullopt, "mp3", std::nullopt, "Audio \u00b7 MP3"},
        {std::nullopt, std::nullopt, "Opus", std::nullopt, "Audio \u00b7 Opus"},
        {std::nullopt, std::nullopt, "vorbis", std::nullopt, "Audio \u00b7 Vorbis"},
        {std::nullopt, std::nullopt, "avc1.64001f", std::nullopt, "Audio"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audio_label(c.name, c.lang, c.codecs, c.bandwidth.has_value(), c.bandwidth.value_or(0)),
                  c.label)
            << c.label;
}
