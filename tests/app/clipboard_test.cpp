/*
 * Checks which clipboard texts offer_for turns into a download offer. A table covers plain
 * addresses, with trimming, schemes and the list of captured extensions; two shorter tests cover
 * video pages and the length limit. Each test calls offer_for directly with its own extension
 * list, so no clipboard is involved and the tests share no state.
 */
#include <gtest/gtest.h>

#include "app/clipboard_monitor.hpp"

namespace jorv::app::clipboard {
namespace {

TEST(ClipboardOffer, OnlyDownloadAddressesAreOffered) {
    const std::vector<std::string> capture{"zip", "pdf", "html"};
    const std::string host = "https://files.example.test/";
    struct Case {
        std::string text;
        std::optional<std::string> offered;  // the offer's address
    } cases[] = {
        {host + "a.zip", host + "a.zip"},
        {"  \t" + host + "a.zip\r\n", host + "a.zip"},      // trimmed
        {"\u00a0" + host + "a.zip\u3000", host + "a.zip"},  // Unicode spaces at the ends
        {host + "A.ZIP", host + "A.ZIP"},                   // the extension in capitals
        {"HTTP://files.example.test/a.pdf", "HTTP://files.example.test/a.pdf"},
        {"ftp://files.example.test/pub/a.zip", "ftp://files.example.test/pub/a.zip"},
        {host + "live/index.m3u8", host + "live/index.m3u8"},  // streams whatever the list says
        {host + "v/manifest.mpd?t=1", host + "v/manifest.mpd?t=1"},
        {host + "page.html", host + "page.html"},          // listed
        {host + "a.zip " + host + "b.zip", std::nullopt},  // two addresses
        {host + "a\n.zip", std::nullopt},                  // an inner line break
        {host + "a\u2003b.zip", std::nullopt},             // an inner typographic space
        {host + "page.php", std::nullopt},
        {host, std::nullopt},
        {"mailto:someone@example.test", std::nullopt},
        {"file:///home/u/a.zip", std::nullopt},
        {"files.example.test/a.zip", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = offer_for(c.text, capture);
        // Compared before either value is used; stopping here keeps the lines below from reading
        // an empty optional.
        ASSERT_EQ(r.has_value(), c.offered.has_value()) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->url, *c.offered);
        EXPECT_TRUE(r->start_now);
        // A plain file leaves the kind open, unlike the video pages in the next test.
        EXPECT_FALSE(r->kind.has_value());
    }
}

TEST(ClipboardOffer, VideoPagesAreOfferedAsSiteDownloads) {
    for (const char* page :
         {"https://www.youtube.com/watch?v=abc", " https://youtu.be/abc\n", "https://x.com/u/status/1"}) {
        auto r = offer_for(page, {"zip"});
        ASSERT_TRUE(r) << page;
        EXPECT_EQ(r->kind, core::Kind::Site) << page;
    }
    // The host alone is not enough: a channel page on the same site gives no offer.
    EXPECT_FALSE(offer_for("https://www.youtube.com/@channel", {"zip"}));
}

TEST(ClipboardOffer, AddressesUpTo2000BytesAfterTrimming) {
    std::string head = "https://files.example.test/";
    std::string tail = ".zip";
    // The head has 27 bytes and the tail 4, so 1969 letters fill the address up to 2000.
    std::string longest = head + std::string(kLongestAddress - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(longest.size(), 2000u);
    // The raw text has 2003 bytes, so this passes only if the length is measured after trimming.
    EXPECT_TRUE(offer_for("  " + longest + "\n", {"zip"}));
    // One more letter makes 2001 bytes, the first length refused.
    EXPECT_FALSE(offer_for(head + "a" + longest.substr(head.size()), {"zip"}));
}

}  // namespace
}  // namespace jorv::app::clipboard
