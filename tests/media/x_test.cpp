// X posts: the lookup token and the photo addresses in the service's answer.
#include <gtest/gtest.h>

#include "media/x.hpp"

namespace x = jorv::media::x;
using nlohmann::json;

// Ids that are no number, or empty, give the token of "1", so there is a token to send whatever
// the id looks like.
TEST(XPost, Token) {
    EXPECT_EQ(x::token("1"), x::token("not a number"));
    EXPECT_EQ(x::token(""), x::token("1"));
    // The last id has 24 digits and does not fit in 64 bits, yet it still has to give a token.
    for (const char* id :
         {"1", "20", "1234567890123456789", "1600000000000000000", "999999999999999999999999"}) {
        auto t = x::token(id);
        EXPECT_FALSE(t.empty()) << id;
        EXPECT_EQ(t.find('0'), std::string::npos) << id;
        // Besides zeros this rules out the point between the whole and the fractional digits.
        EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) {
            return (c >= '1' && c <= '9') || (c >= 'a' && c <= 'z');
        })) << id;
    }
    // 1e15 / 1e15 × π = 3.14159…: "3" then eleven base-36 digits of 0.14159…, zeros removed.
    EXPECT_EQ(x::token("1000000000000000"), "353i5ab8p5fc");
}

TEST(XPost, PhotoAddresses) {
    // Both A entries become the same address once their query is replaced, so one remains. The
    // video, the numeric address and the bare string are skipped, and the photos list is not read
    // because mediaDetails already gave photos.
    auto answer = json::parse(R"({
      "mediaDetails": [
        {"type": "video", "media_url_https": "https://pbs.twimg.com/media/v.jpg"},
        {"type": "photo", "media_url_https": "https://pbs.twimg.com/media/A.jpg?format=jpg&name=small"},
        {"type": "photo", "media_url_https": "https://pbs.twimg.com/media/A.jpg"},
        {"type": "photo", "media_url_https": 5},
        "junk",
        {"type": "photo", "media_url_https": "https://pbs.twimg.com/media/B?format=jpg"}
      ],
      "photos": [{"url": "https://pbs.twimg.com/media/never.jpg"}]
    })");
    EXPECT_EQ(x::photo_urls(answer), (std::vector<std::string>{"https://pbs.twimg.com/media/A.jpg?name=orig",
                                                               "https://pbs.twimg.com/media/B?format=jpg"}));
    // With just a video in mediaDetails, the photos list is used. An empty query is replaced as
    // well, while an address on another host keeps its own.
    auto fallback = json::parse(
        R"({"mediaDetails": [{"type": "video", "media_url_https": "https://pbs.twimg.com/media/v.jpg"}],
      "photos": [{"url": "https://pbs.twimg.com/media/P.png?"}, {"url": 1}, {"nourl": "x"}, {"url": "https://other.host/media/Q.png?x=1"}]})");
    EXPECT_EQ(x::photo_urls(fallback),
              (std::vector<std::string>{"https://pbs.twimg.com/media/P.png?name=orig",
                                        "https://other.host/media/Q.png?x=1"}));
    // An answer of the wrong shape gives an empty list and no exception.
    EXPECT_TRUE(x::photo_urls(json::array()).empty());
    EXPECT_TRUE(x::photo_entries(json::object()).empty());
    EXPECT_EQ(x::photo_list_urls(json::parse(R"([{"url":"a"},{"url":"b"}])")),
              (std::vector<std::string>{"a", "b"}));
    // Outside /media/ the address is left alone, query included.
    EXPECT_EQ(x::original("https://pbs.twimg.com/profile/a.jpg?x"), "https://pbs.twimg.com/profile/a.jpg?x");
    // The new query has to go before the fragment, or it would become part of it.
    EXPECT_EQ(x::original("https://pbs.twimg.com/media/a.jpg#f"),
              "https://pbs.twimg.com/media/a.jpg?name=orig#f");
    EXPECT_EQ(x::original("no address"), "no address");
}
