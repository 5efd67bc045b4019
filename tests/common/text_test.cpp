#include "common/text.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

using namespace jorv::common;

TEST(Text, AsciiCaseTouchesOnlyAsciiLetters) {
    // "É" (C3 89) and the Kelvin sign (E2 84 AA) must come through byte for byte.
    EXPECT_EQ(text::ascii_lower("ÉtÉ Content-TYPE \xE2\x84\xAA"), "ÉtÉ content-type \xE2\x84\xAA");
    EXPECT_EQ(text::ascii_upper("sha-256-sess é"), "SHA-256-SESS é");
    EXPECT_TRUE(text::iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(text::iequals("k", "\xE2\x84\xAA"));
    EXPECT_FALSE(text::iequals("abc", "abcd"));
    EXPECT_TRUE(text::istarts_with("Digest realm=x", "digest "));
    EXPECT_FALSE(text::istarts_with("Dig", "digest"));
}

TEST(Text, TrimAndHex) {
    EXPECT_EQ(text::trim(" \t\r\n value \f\v"), "value");
    EXPECT_EQ(text::trim("  \t "), "");
    EXPECT_EQ(text::trim("\t a=b \n", " \t"), "a=b \n");
    EXPECT_EQ(text::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(text::to_hex(bytes), "000fa5ff");
    for (auto [c, v] : {std::pair{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}})
        EXPECT_EQ(text::hex_value(static_cast<unsigned char>(c)), v) << c;
}

TEST(Text, Base64AndDecimalNumbers) {
    // RFC 4648's vectors, a credential pair and bytes that use the last two letters of the alphabet.
    const std::pair<std::string_view, std::string_view> encoded[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pässword", "dXNlcjpww6Rzc3dvcmQ="},
        {std::string_view("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& [in, want] : encoded) EXPECT_EQ(text::to_base64(in), want) << in;

    const std::pair<std::string_view, std::optional<std::uint64_t>> numbers[] = {
        {"0", 0},
        {"+7", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [in, want] : numbers) EXPECT_EQ(text::decimal_u64(in), want) << in;
}

TEST(Utf8, SequenceBoundsFollowTheEncodingStandard) {
    struct Case {
        std::string_view bytes;
        std::size_t length;
    } cases[] = {
        {"\xC3\xA9", 2},
        {"\xC0\xAF", 0},
        {"\xE0\x9F\xBF", 0},
        {"\xE0\xA0\x80", 3},
        {"\xED\xA0\x80", 0},
        {"\xEF\xBF\xBD", 3},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xF4\x90\x80\x80", 0},
        {"\xF4\x8F\xBF\xBF", 4},
        {"\xE2\x82", 0},
        {"\x80", 0},
    };
    for (const auto& c : cases) {
        auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(utf8::sequence_length(p, p + c.bytes.size()), c.length) << testing::PrintToString(c.bytes);
    }
    std::string out;
    utf8::append(out, 0xD800);
    utf8::append(out, 0x110000);
    utf8::append(out, 0x1F600);
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
}
