// The address rules of streams, video pages and X posts, as tables; and the kind an add gets from them.
#include <gtest/gtest.h>

#include "core/adds/adds.hpp"
#include "core/adds/site_url.hpp"
#include "core/adds/stream_kind.hpp"
#include "core/adds/x_post.hpp"

namespace adds = jorv::core::adds;
using adds::StreamKind;
using jorv::core::Kind;

TEST(AddressRules, StreamKindByTypeThenAddress) {
    struct Case {
        const char* address;
        std::optional<std::string_view> type;
        std::optional<StreamKind> kind;
    };
    const Case cases[] = {
        {"http://h/v.mp4", "Application/VND.Apple.MpegURL", StreamKind::Hls},
        {"http://h/x", "application/dash+xml; charset=utf-8", StreamKind::Dash},
        {"http://h/M.MPD?token=1", "text/html", StreamKind::Dash},
        {"http://h/list.m3u8#t=3", std::nullopt, StreamKind::Hls},
        {"http://h/list.m3u8.txt", std::nullopt, std::nullopt},
        {"http://h/radio.m3u", std::nullopt, StreamKind::Hls},
        {"http://h/a?file=x.m3u8", std::nullopt, std::nullopt},
        {"http://h/page", "text/html", std::nullopt},
        {"m3u", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(adds::detect_kind(c.address, c.type), c.kind) << c.address;
}

TEST(AddressRules, VideoPages) {
    const std::pair<const char*, bool> cases[] = {
        {"https://www.youtube.com/watch?v=abc", true},
        {"https://www.youtube.com/watch?v=", false},
        {"https://www.youtube.com/watch/?v=abc", false},
        {"https://www.youtube.com/watch?list=1", false},
        {"https://youtube.com/watch?x=1&v=a%20b", true},
        {"https://youtube.com/shorts/ID", true},
        {"https://youtube.com/shorts", false},
        {"https://youtube.com/SomeChannel", false},
        {"HTTPS://WWW.M.YOUTUBE.COM/embed/ID", true},
        {"https://music.youtube.com/watch?v=x", true},
        {"https://www.youtube-nocookie.com/embed/ID", true},
        {"ftp://www.youtube.com/watch?v=abc", false},
        {"not an address", false},
        {"  https://youtu.be/ID  ", true},
        {"https://youtu.be/", false},
        {"https://www.youtu.be/ID", true},  // www. is removed before the exact host is compared
        {"https://sub.youtu.be/ID", false},
        {"https://vimeo.com/12345678", true},
        {"https://vimeo.com/channels/staffpicks", false},
        {"https://vimeo.com/12345", false},
        {"https://player.vimeo.com/video/123456", true},
        {"https://www.dailymotion.com/video/x7", true},
        {"https://www.dailymotion.com/video", false},
        {"https://dai.ly/x7", true},
        {"https://fb.watch/abc/", true},
        {"https://v.redd.it/abc", true},
        {"https://streamable.com/abc", true},
        {"https://streamable.com/a/b", false},
        {"https://x.com/user/status/123", true},
        {"https://twitter.com/user/status/123/photo/1", true},
        {"https://x.com/user/status", false},
        {"https://x.com/user", false},
        {"https://www.instagram.com/p/abc/", true},
        {"https://www.instagram.com/someone/", false},
        {"https://vm.tiktok.com/", true},
        {"https://vt.tiktok.com/abc", true},
        {"https://www.tiktok.com/@u/video/1", true},
        {"https://www.tiktok.com/@u", false},
        {"https://www.facebook.com/watch", false},
        {"https://www.facebook.com/watch?", true},
        {"https://www.facebook.com/watch?v=1", true},
        {"https://www.facebook.com/user/videos/123", true},
        {"https://www.facebook.com/reel/1", true},
        {"https://www.facebook.com/user", false},
        {"https://www.twitch.tv/videos/1", true},
        {"https://www.twitch.tv/user/clip/abc", true},
        {"https://clips.twitch.tv/anything", true},
        {"https://clips.twitch.tv/", true},
        {"https://www.twitch.tv/user", false},
        {"https://www.reddit.com/r/x/comments/1/y/", true},
        {"https://www.reddit.com/r/x/", false},
        {"https://www.bilibili.com/video/BV1", true},
        {"https://soundcloud.com/artist", false},
        {"https://soundcloud.com/artist/track", true},
        {"https://example.com/watch?v=abc", false},
        {"https://notyoutube.com/watch?v=abc", false},
    };
    for (const auto& [address, video] : cases) EXPECT_EQ(adds::site::is_site_url(address), video) << address;
}

TEST(AddressRules, XPosts) {
    struct Case {
        const char* address;
        std::optional<std::string> id;
        std::optional<std::uint64_t> photo;
    };
    const Case cases[] = {
        {"https://www.x.com/u/status/123", "123", std::nullopt},
        {"https://mobile.twitter.com/u/status/123", "123", std::nullopt},
        {"https://www.mobile.twitter.com/u/status/123?s=20#top", "123", std::nullopt},
        {"https://www.www.x.com/u/status/123", "123", std::nullopt},
        {"https://mobile.www.x.com/u/status/123", std::nullopt, std::nullopt},  // www. goes before mobile.
        {"https://api.x.com/u/status/123", std::nullopt, std::nullopt},
        {"https://example.com/u/status/123", std::nullopt, std::nullopt},
        {"https://x.com/u/statuses/77", "77", std::nullopt},
        {"https://x.com/u/status/12a", std::nullopt, std::nullopt},
        {"https://x.com/u/status", std::nullopt, std::nullopt},
        {"https://x.com/u/status/", std::nullopt, std::nullopt},
        {"https://x.com/i/web/status/5/photo/2", "5", 2},
        {"https://x.com/u/status/5/photo/+3", "5", 3},
        {"https://x.com/u/status/5/photo/0", "5", std::nullopt},
        {"https://x.com/u/status/5/photo/a", "5", std::nullopt},
        {"https://x.com/u/status/5/photo", "5", std::nullopt},
        {"https://x.com/u/status/5/photo/99999999999999999999", "5", std::nullopt},
        {"https://x.com/status/status/9", std::nullopt, std::nullopt},  // the first keyword decides
        {"not an address", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto post = adds::x::post_of(c.address);
        EXPECT_EQ(post.has_value(), c.id.has_value()) << c.address;
        if (!post || !c.id) continue;
        EXPECT_EQ(post->id, *c.id) << c.address;
        EXPECT_EQ(post->photo, c.photo) << c.address;
    }
}

TEST(AddressRules, KindOfAnAdd) {
    const std::pair<const char*, Kind> cases[] = {
        {"https://www.youtube.com/watch?v=abc", Kind::Site},
        {"https://x.com/u/status/1", Kind::Site},
        {"https://youtube.com/SomeChannel", Kind::Http},
        {"http://h/radio.m3u", Kind::Hls},
        {"http://h/play.M3U8?x=1", Kind::Hls},
        {"http://h/m.mpd", Kind::Dash},
        {"ftp://h/f.m3u8", Kind::Ftp},
        {"http://h/f.bin", Kind::Http},
    };
    for (const auto& [address, kind] : cases)
        EXPECT_EQ(adds::kind_for(address, std::nullopt, std::nullopt), kind) << address;
    EXPECT_EQ(adds::kind_for("http://h/x", std::nullopt, "application/x-mpegURL"), Kind::Hls);
    EXPECT_EQ(adds::kind_for("https://youtu.be/x", Kind::Http, std::nullopt), Kind::Http);
}
