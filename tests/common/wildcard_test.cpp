#include "common/wildcard.hpp"

#include <string>

#include <gtest/gtest.h>

using jorv::grabber::wildcard_match;

namespace {

struct Case {
    const char* pattern;
    const char* text;
    bool expected;
};

TEST(WildcardMatch, Table) {
    const Case cases[] = {
        {"*logout*", "https://example.com/LogOut?next=/", true},
        {"*logout*", "https://example.com/log-out", false},
        {"*?sort=*", "/list?sort=name", true},
        {"*?sort=*", "sort=name", false},  // "?" wants one character before sort=
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXc", false},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"***", "", true},
        {"?", "", false},
        {"*", "anything at all", true},
        {"a*", "abc", true},
        {"*c", "abc", true},
        {"*c", "abcd", false},
        {"ab*", "a", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        // Backtracking: the star must give characters back and take them again.
        {"*ab", "aab", true},
        {"*a*b", "xaxxb", true},
        {"a*a*a", "aaa", true},
        {"a*a*a", "aa", false},
        {"*.example.com", "dl.EXAMPLE.com", true},
        {"*.example.com", "example.com", false},
        // Characters, not bytes; full lower-casing on both sides.
        {"?", "\xc3\xa9", true},  // é
        {"??", "\xc3\xa9", false},
        {"\xc3\x84"
         "BC*",
         "\xc3\xa4"
         "bcd",
         true},                    // ÄBC* / äbcd
        {"i?", "\xc4\xb0", true},  // İ lower-cases to i + U+0307
        {"?", "\xc4\xb0", false},
        {"k", "\xe2\x84\xaa", true},                                                     // KELVIN SIGN
        {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", true},  // οδος / ΟΔΟΣ
        {"stra\xc3\x9f"
         "e",
         "STRASSE", false},   // lower-casing, not case folding
        {"?", "\xff", true},  // a stray byte is one U+FFFD
        {"*\xc3\xa9*", "caf\xc3\xa9 menu", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.expected)
            << "pattern " << c.pattern << " text " << c.text;
    }
}

// Many stars against a long text that almost matches: a matcher that recurses per star never returns.
TEST(WildcardMatch, ManyStarsStayTractable) {
    std::string text(20000, 'a');
    EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*b", text));
    EXPECT_TRUE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*", text));
}

}  // namespace
