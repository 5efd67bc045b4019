// The naming rules of stream and audio downloads and the header checks, as tables.
#include <gtest/gtest.h>

#include "core/adds/adds.hpp"

namespace adds = jorv::core::adds;

TEST(AddsRules, MediaAndAudioNames) {
    const std::pair<std::string, std::string> media[] = {
        {"Talk.WEBM", "Talk.WEBM"}, {"stream", "stream.mp4"},
        {".mp4", ".mp4.mp4"},       {"folder/clip", "folder/clip.mp4"},
        {"page.php", "page.mp4"},   {"clip.tar.gz", "clip.tar.mp4"},
        {"", "video.mp4"},          {"a.ts", "a.ts"},
    };
    for (const auto& [in, out] : media) EXPECT_EQ(adds::media_file_name(in), out) << in;
    const std::pair<std::string, std::string> audio[] = {
        {"song.webm", "song.m4a"}, {"song.m4a", "song.m4a"}, {"", "audio.m4a"}, {"x", "x.m4a"}};
    for (const auto& [in, out] : audio) EXPECT_EQ(adds::audio_file_name(in), out) << in;
}

TEST(AddsRules, HeadersFromOutside) {
    EXPECT_TRUE(adds::header_ok("X-Token_1", "value\twith tab \xc3\xa9"));
    EXPECT_FALSE(adds::header_ok("Bad Name", "v"));
    EXPECT_FALSE(adds::header_ok("", "v"));
    EXPECT_FALSE(adds::header_ok("X:Y", "v"));
    EXPECT_FALSE(adds::header_ok("X", "a\r\nB: c"));
    EXPECT_FALSE(adds::header_ok("X", std::string("a\0b", 3)));
    EXPECT_FALSE(adds::header_ok("X", "a\x7f"));
    EXPECT_EQ(adds::header_value_ok(std::string("ok")), "ok");
    EXPECT_FALSE(adds::header_value_ok(std::string("a\nb")));
}
