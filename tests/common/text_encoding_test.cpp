#include "common/text_encoding.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

using namespace jorv::common;

namespace {
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(EncodingLabels, NamesCaseAndWhiteSpace) {
    struct Case {
        std::string_view label;
        std::optional<std::string_view> name;
    } cases[] = {
        {"utf-8", "UTF-8"},
        {"  UTF8\t", "UTF-8"},
        {"unicode-1-1-utf-8", "UTF-8"},
        {"latin1", "windows-1252"},
        {"ISO-8859-1", "windows-1252"},
        {"us-ascii", "windows-1252"},
        {"iso-8859-9", "windows-1254"},
        {"utf-16", "UTF-16LE"},
        {"unicodefffe", "UTF-16BE"},
        {"x-sjis", "Shift_JIS"},
        {"gb2312", "GBK"},
        {"iso-2022-kr", "replacement"},
        {"koi8-ru", "KOI8-U"},
        {"x-user-defined", "x-user-defined"},
        {"utf-7", std::nullopt},
        {"latin-1", std::nullopt},
        {"", std::nullopt},
        {"utf-8\v", std::nullopt},  // only the web's ASCII white space is stripped
    };
    for (const auto& c : cases) EXPECT_EQ(encoding::for_label(c.label), c.name) << c.label;
}

TEST(Decode, LegacyEncodingsByLabel) {
    // One sample per family, so that a wrong table entry shows up as replacement characters.
    struct Case {
        std::string_view label;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        {"koi8-u", "\xBD\xC1\xCE\xCF\xCB", "Ґанок"},
        {"cp866", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
        {"x-mac-cyrillic", "\x8F\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"latin2", "\xA3\xF3\x64\xBC", "Łódź"},
        {"cp1250", "\xA3\xF3\x64\x9F", "Łódź"},
        {"greek", "\xC5\xEB\xEB\xDC\xE4\xE1", "Ελλάδα"},
        {"hebrew", "\xF9\xEC\xE5\xED", "שלום"},
        {"logical", "\xF9\xEC\xE5\xED", "שלום"},
        {"iso-8859-15", "\xA4", "€"},
        {"iso-8859-16", "\xAA", "Ș"},
        {"latin5", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xFE", "İstanbul ş"},
        {"tis-620", "\xC0\xD2\xC9\xD2", "ภาษา"},
        {"mac", "\x63\x61\x66\x8E", "café"},
        {"sjis", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
        {"euc-jp", "\xC6\xFC\xCB\xDC\xB8\xEC", "日本語"},
        {"iso-2022-jp", "\x1B\x24\x42\x46\x7C\x4B\x5C\x38\x6C\x1B\x28\x42", "日本語"},
        {"gbk", "\xD6\xD0\xCE\xC4", "中文"},
        {"gb18030", "\xD6\xD0\xCE\xC4", "中文"},
        {"big5", "\xA4\xA4\xA4\xE5", "中文"},
        {"korean", "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
        // A byte with no mapping becomes U+FFFD and decoding goes on.
        {"shift_jis",
         "a\xA0"
         "b",
         "a" + kR + "b"},
        {"euc-kr", "\xC7", kR},  // cut off at the end
    };
    for (const auto& c : cases) EXPECT_EQ(encoding::decode_label(c.bytes, c.label), c.text) << c.label;
}

// Where the web's tables or its error handling differ from glibc's iconv, and the edges of the multi-byte
// decoders: the pointer arithmetic, four-byte gb18030, escapes, and an ASCII byte after a bad lead byte
// being read again on its own.
TEST(Decode, LegacyDecodersFollowTheWebsTablesAndErrorRules) {
    struct Case {
        std::string_view label;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"x-mac-cyrillic", "\xFF", "€"},     // iconv: ¤
        {"windows-1255", "\xCA", "\u05BA"},  // iconv: refused
        {"windows-874", "\xDB", kR},
        {"shift_jis", "\x80\x5C\x82\x61", "\u0080\\Ｂ"},
        {"shift_jis", "\xF0\x40", "\uE000"},  // user-defined area
        {"shift_jis", "\x82\x20z", kR + " z"},
        {"euc-kr", "\xB0\xA1\xB0\x20", "가" + kR + " "},
        {"big5", "\x88\x62\x88\x64", "\u00CA\u0304\u00CA\u030C"},
        {"big5", "\xA4\x40\xFF", "一" + kR},
        {"gbk", "\x80\xA1\xA1", "€\u3000"},
        {"gb18030", "\x81\x30\x81\x30\x84\x31\xA4\x39", "\u0080\uFFFF"},
        {"gb18030", "\x90\x30\x81\x30\xE3\x32\x9A\x35", "\U00010000\U0010FFFF"},
        {"gb18030", "\x81\x35\xF4\x37", "\uE7C7"},
        {"gb18030", "\x84\x32\xA4\x30", kR},  // past the last two-byte-range pointer
        {"gb18030", "\x81\x30\x20", kR + "0 "},
        {"gb18030", "\x81\x30\x81\x20", kR + "0" + kR + " "},
        {"gb18030", "\x81\x30\x81", kR},
        {"euc-jp", "\x8E\xB1\x8F\xA2\xAF\xA4\xA2", "ｱ˘あ"},
        {"euc-jp", "\xA4\x41\xA4", kR + "A" + kR},
        {"iso-2022-jp", "\x1B(J\x5C\x7E\x1B(I\x31\x1B(Bab", "¥‾ｱab"},
        {"iso-2022-jp", "\x1B$B\x1B(Bx", kR + "x"},  // an escape right after an escape
        {"iso-2022-jp", "\x1B(Z", kR + "(Z"},
        {"iso-2022-jp", "\x1B$B\x30", kR},
        {"iso-2022-jp", "a\x0E", "a" + kR},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding::decode_label(c.bytes, c.label), c.text) << c.label;
}

TEST(Decode, Windows1252IsTheWebMappingNotGlibcs) {
    std::string all;
    for (int b = 0x80; b <= 0x9F; ++b) all += static_cast<char>(b);
    std::string text = encoding::decode_label(all, "iso-8859-1");
    EXPECT_TRUE(text.starts_with("€\xC2\x81‚ƒ„…†‡ˆ‰Š‹Œ\xC2\x8DŽ\xC2\x8F\xC2\x90‘’“”•–—˜™š›œ\xC2\x9DžŸ"))
        << text;
    EXPECT_EQ(text.size(),
              std::string_view("€\xC2\x81‚ƒ„…†‡ˆ‰Š‹Œ\xC2\x8DŽ\xC2\x8F\xC2\x90‘’“”•–—˜™š›œ\xC2\x9DžŸ").size());
    EXPECT_EQ(encoding::decode_label("caf\xE9 \xA0\xFF", "ascii"), "café \xC2\xA0ÿ");
}

TEST(Decode, Utf8ReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"plain ✓ 😀", "plain ✓ 😀"},
        {"a\xFF"
         "b",
         "a" + kR + "b"},
        {"\xF0\x9F\x98", kR},  // truncated four-byte form: one replacement
        {"\xE2\x82"
         "a",
         kR + "a"},                               // truncated, then ASCII
        {"\xE0\x80\x80", kR + kR + kR},           // overlong: the second byte is already out of range
        {"\xC0\xAF", kR + kR},                    // never-valid lead byte
        {"\xED\xA0\x80", kR + kR + kR},           // surrogate
        {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // past U+10FFFF
        {"\x80\xBF", kR + kR},                    // lone continuation bytes
        {"\xEF\xBF\xBD", kR},                     // a real U+FFFD stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.bytes), c.text);
        EXPECT_EQ(encoding::decode_label(c.bytes, "utf-8"), c.text);
        EXPECT_EQ(utf8::valid(c.bytes), c.bytes == c.text);
    }
}

// Long ASCII runs are checked in blocks: a bad or a multi-byte sequence must be seen wherever it falls,
// inside a block, across two, or in the tail after the last whole one.
TEST(Decode, Utf8ValidSeesEveryPlaceInLongAsciiRuns) {
    for (std::size_t size : {15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
        std::string ascii(size, 'a');
        EXPECT_TRUE(utf8::valid(ascii)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            auto bad = ascii;
            bad[at] = '\xFF';
            EXPECT_FALSE(utf8::valid(bad)) << size << " at " << at;
            auto cut = ascii.substr(0, at) + "\xE2\x82";  // a three-byte form cut short at the end
            EXPECT_FALSE(utf8::valid(cut)) << size << " cut at " << at;
            auto good = ascii.substr(0, at) + "€" + ascii.substr(at);
            EXPECT_TRUE(utf8::valid(good)) << size << " € at " << at;
        }
    }
}

TEST(Decode, Utf16BothOrdersAndMalformedUnits) {
    struct Case {
        std::string_view label;
        std::string bytes, text;
    } cases[] = {
        {"utf-16le", std::string("a\0\xE9\0", 4), "aé"},
        {"utf-16be", std::string("\0a\0\xE9", 4), "aé"},
        {"utf-16le", std::string("\x3D\xD8\x00\xDE", 4), "😀"},
        {"utf-16be", std::string("\xD8\x3D\xDE\x00", 4), "😀"},
        {"utf-16le",
         std::string("\x00\xDE"
                     "a\0",
                     4),
         kR + "a"},  // trail surrogate alone
        {"utf-16le",
         std::string("\x3D\xD8"
                     "a\0",
                     4),
         kR + "a"},                                      // lead surrogate then a letter
        {"utf-16le", "\x3D\xD8", kR},                    // lead surrogate at the end
        {"utf-16le", std::string("a\0b", 3), "a" + kR},  // odd last byte
    };
    for (const auto& c : cases) EXPECT_EQ(encoding::decode_label(c.bytes, c.label), c.text) << c.label;
}

TEST(Decode, ByteOrderMarkOverridesTheLabelAndIsRemoved) {
    EXPECT_EQ(encoding::decode_label("\xEF\xBB\xBF"
                                     "caf\xC3\xA9",
                                     "windows-1252"),
              "café");
    EXPECT_EQ(encoding::decode_label(std::string("\xFF\xFE"
                                                 "a\0",
                                                 4),
                                     "utf-8"),
              "a");
    EXPECT_EQ(encoding::decode_label(std::string("\xFE\xFF\0a", 4), "koi8-r"), "a");
    // Without looking for the mark it is decoded as text.
    EXPECT_EQ(encoding::decode_without_bom("\xEF\xBB\xBF"
                                           "a",
                                           "UTF-8"),
              "\xEF\xBB\xBF"
              "a");
    // An unknown label reads as UTF-8.
    EXPECT_EQ(encoding::decode_label("caf\xC3\xA9 \xE9", "no-such-charset"), "café " + kR);
}

TEST(Decode, ReplacementAndUserDefined) {
    EXPECT_EQ(encoding::decode_label("anything", "hz-gb-2312"), kR);
    EXPECT_EQ(encoding::decode_label("", "replacement"), "");
    EXPECT_EQ(encoding::decode_label("a\x80\xFF", "x-user-defined"), "a\uF780\uF7FF");
}

TEST(Text, WhiteSpaceTrimAndCharacters) {
    EXPECT_EQ(text::trim_white_space("\u3000\t a b \u00A0\u2029"), "a b");
    EXPECT_EQ(text::trim_white_space("\u200Bx"), "\u200Bx");  // zero width space is not white space
    EXPECT_EQ(text::trim_white_space(" \n "), "");
    std::size_t pos = 1;
    EXPECT_EQ(utf8::next("a€", pos), U'€');
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(utf8::from_latin1("\xC3\xA9"), "Ã©");
}
