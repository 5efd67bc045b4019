/*
 * Checks random hex strings and tokens, the millisecond clock and the choice of downloads folder.
 * The detail functions take their entropy source, clock value or settings text as arguments, so
 * failures and odd input can be tested with exact results. The public functions use the real
 * system, so only length, digits, difference between calls or bounds are checked.
 */
#include "core/util.hpp"

#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

using namespace jorv::core;

TEST(RandomHex, LengthAndDigits) {
    EXPECT_EQ(util::random_hex(0), "");
    for (std::size_t n : {1u, 4u, 16u, 300u}) {
        auto s = util::random_hex(n);
        ASSERT_EQ(s.size(), 2 * n);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(util::random_hex(16), util::random_hex(16));
}

// The expected bytes fit i * 31 XOR the clock's byte i: with clock 0, byte 3 is 93 = 5d and byte 8
// is 248 = f8. With 0x0102, byte 1 is 01 XOR 1f = 1e.
TEST(RandomHex, ClockFallbackWhenEntropyFails) {
    auto failing = [](std::span<unsigned char>) { return false; };
    EXPECT_EQ(util::detail::random_hex_with(4, failing, 0), "001f3e5d");
    EXPECT_EQ(util::detail::random_hex_with(9, failing, 0).substr(16), "f8");
    // A clock before the epoch counts as 0; the clock's bytes go in lowest first.
    EXPECT_EQ(util::detail::random_hex_with(4, failing, -5), "001f3e5d");
    EXPECT_EQ(util::detail::random_hex_with(2, failing, 0x0102), "021e");
}

TEST(RandomHex, EntropyAskedInPiecesOfAtMost256) {
    std::vector<std::size_t> pieces;
    auto fill = [&](std::span<unsigned char> p) {
        pieces.push_back(p.size());
        std::fill(p.begin(), p.end(), 0xab);
        return true;
    };
    auto s = util::detail::random_hex_with(600, fill, 0);
    EXPECT_EQ(pieces, (std::vector<std::size_t>{256, 256, 88}));
    EXPECT_EQ(s, std::string(1200, 'a').replace(1, 1, "b").substr(0, 2) + s.substr(2));
    EXPECT_EQ(s.substr(0, 4), "abab");
}

// The result is optional, so it must be checked before it is dereferenced.
TEST(RandomToken, IsHexOfTheAskedLength) {
    auto t = util::random_token(32);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*t, *util::random_token(32));
}

// Milliseconds of the wall clock since 1970, as stored times are: not seconds, not the steady clock.
TEST(NowMs, IsTheWallClockInMilliseconds) {
    auto ms = [](auto t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    // Reading the clock on both sides brackets now_ms(). The bounds are inclusive because all
    // three readings can fall in the same millisecond.
    auto before = ms(std::chrono::system_clock::now());
    auto now = jorv::common::fs::now_ms();
    auto after = ms(std::chrono::system_clock::now());
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// $HOME is expanded from the home argument, an absolute path is taken as it stands, and a relative
// one falls back to Downloads under home. An empty home counts as ".".
TEST(DownloadsDir, Cases) {
    using util::detail::downloads_dir_from;
    struct Case {
        std::string home, user_dirs, want;
    } cases[] = {
        {"/home/ann", "", "/home/ann/Downloads"},
        {"", "", "./Downloads"},
        {"/home/ann", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "/home/ann/Fetched"},
        {"/home/ann", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
        // The home folder itself means the folder is not configured.
        {"/home/ann", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ann/Downloads"},
        {"/home/ann", "XDG_DOWNLOAD_DIR=relative\n", "/home/ann/Downloads"},
    };
    for (auto& c : cases) EXPECT_EQ(downloads_dir_from(c.home, c.user_dirs).string(), c.want) << c.user_dirs;
}
