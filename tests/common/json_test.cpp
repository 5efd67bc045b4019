#include "common/json.hpp"

#include <gtest/gtest.h>

namespace json = jorv::common::json;

namespace {

enum class Shade { Light, Dark };

struct Inner {
    std::int8_t small = -1;
    std::uint16_t port = 80;
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::string name = "n";
    std::optional<std::uint64_t> size;
    std::vector<Inner> inners;
    std::map<std::string, std::uint32_t> counts;
    Shade shade = Shade::Light;
    nlohmann::json ui = nlohmann::json::object();
    bool operator==(const Sample&) const = default;
};

}  // namespace

template <>
struct json::Enum<Shade> {
    static constexpr std::string_view name = "Shade";
    static constexpr std::array<std::string_view, 2> texts{"light", "dark"};
};
template <>
struct json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = Fields{field("small", &Inner::small), field("port", &Inner::port)};
};
template <>
struct json::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = Fields{
        field("name", &Sample::name),     field("size", &Sample::size),   field("inners", &Sample::inners),
        field("counts", &Sample::counts), field("shade", &Sample::shade), field("ui", &Sample::ui),
    };
};

TEST(JsonCodec, CompactAndIndentedForms) {
    Sample s;
    s.inners = {{-128, 65535}};
    s.counts = {{"b", 2}, {"a", 1}};
    s.ui = nlohmann::json::parse(R"({"zeta":[1,2.5,{"k":"v"}],"alpha":{},"list":[]})");
    EXPECT_EQ(json::write(s),
              R"({"name":"n","size":null,"inners":[{"small":-128,"port":65535}],"counts":{"a":1,"b":2},)"
              R"("shade":"light","ui":{"alpha":{},"list":[],"zeta":[1,2.5,{"k":"v"}]}})");
    EXPECT_EQ(json::write_pretty(s), R"({
  "name": "n",
  "size": null,
  "inners": [
    {
      "small": -128,
      "port": 65535
    }
  ],
  "counts": {
    "a": 1,
    "b": 2
  },
  "shade": "light",
  "ui": {
    "alpha": {},
    "list": [],
    "zeta": [
      1,
      2.5,
      {
        "k": "v"
      }
    ]
  }
})");
    EXPECT_EQ(*json::read<Sample>(json::write_pretty(s)), s);
}

// Long texts are scanned several bytes at a time: a character to escape must be caught at every offset,
// next to bytes that only look close to it (0x1f/0x20, 0x7f, UTF-8 bytes above 0x80).
TEST(JsonCodec, EscapesAtEveryOffsetOfALongText) {
    const std::string filler = "a\x7f\xc3\xa9 b~\x20!#[]{}0123456789abcdefghi";
    const std::pair<char, std::string_view> cases[] = {
        {'"', "\\\""},       {'\\', "\\\\"},      {'\n', "\\n"},     {'\t', "\\t"},
        {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"},
    };
    for (const auto& [c, escaped] : cases) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text = filler.substr(0, at) + c + filler.substr(at);
            if (at == 3) {
                // Splitting the two bytes of "é" leaves two bytes that are not UTF-8: each is shown as
                // U+FFFD.
                std::string shown =
                    "a\x7f\xEF\xBF\xBD" + std::string(escaped) + "\xEF\xBF\xBD" + filler.substr(4);
                EXPECT_EQ(json::write(text), "\"" + shown + "\"") << "char " << int(c);
                continue;
            }
            std::string expected =
                "\"" + filler.substr(0, at) + std::string(escaped) + filler.substr(at) + "\"";
            EXPECT_EQ(json::write(text), expected) << "char " << int(c) << " at " << at;
            EXPECT_EQ(*json::read<std::string>(json::write(text)), text);
        }
    }
    EXPECT_EQ(json::write(filler), "\"" + filler + "\"");
}

TEST(JsonCodec, RangesOfSmallIntegers) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"inners":[{"small":-128}]})", true},   {R"({"inners":[{"small":-129}]})", false},
        {R"({"inners":[{"small":127}]})", true},    {R"({"inners":[{"small":128}]})", false},
        {R"({"inners":[{"port":65536}]})", false},  {R"({"inners":[{"port":-0}]})", false},
        {R"({"inners":[{"port":0}]})", true},       {R"({"inners":[{"port":01}]})", false},
        {R"({"counts":{"a":1,"a":2}})", false},     {R"({"counts":{"a":null}})", false},
        {R"({"size":18446744073709551615})", true},
    };
    for (auto& c : cases) EXPECT_EQ(json::read<Sample>(c.text).has_value(), c.ok) << c.text;
}

// Fields are looked up by name in any order; a repeated field, known or not, is refused.
TEST(JsonCodec, RecordFieldsInAnyOrderAndRepeatsRefused) {
    auto sample = [](std::string name, std::optional<std::uint64_t> size, Shade shade,
                     std::vector<Inner> inners) {
        Sample s;
        s.name = std::move(name);
        s.size = size;
        s.shade = shade;
        s.inners = std::move(inners);
        return s;
    };
    Inner inner;
    inner.small = 2;
    inner.port = 1;
    struct Case {
        const char* text;
        std::optional<Sample> want;
    } cases[] = {
        {R"({"shade":"dark","size":7,"name":"a"})", sample("a", 7, Shade::Dark, {})},
        {R"({"name":"b","extra":1,"size":2,"more":[]})", sample("b", 2, Shade::Light, {})},
        {R"({"ui":{},"inners":[{"port":1,"small":2}],"name":"c"})", sample("c", {}, Shade::Light, {inner})},
        {R"({"name":"a","size":1,"name":"b"})", std::nullopt},
        {R"({"size":1,"name":"a","size":1})", std::nullopt},
        {R"({"extra":1,"name":"a","extra":2})", std::nullopt},
        {R"({"inners":[{"port":1,"port":2}]})", std::nullopt},
    };
    for (auto& c : cases) {
        auto got = json::read<Sample>(c.text);
        if (!c.want) {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_NE(got.error().find("duplicate field"), std::string::npos) << got.error();
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        EXPECT_EQ(*got, *c.want) << c.text;
    }
}

TEST(JsonCodec, FreeValuesTakeTheLastOfRepeatedKeys) {
    auto s = json::read<Sample>(R"({"ui":{"a":1,"a":{"x":[true,null,-5,1e2,"\u00e9\ud83d\ude00"]}}})");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->ui["a"]["x"][4], "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(s->ui["a"]["x"][2], -5);
    EXPECT_EQ(s->ui["a"]["x"][3], 100.0);
}

// Reading passes over a text's plain bytes several at a time: what ends that run (a raw control
// character, a byte that is not UTF-8, the closing quote) must be seen at every offset, and the bytes
// just beside the stopping ones (0x20, 0x7f, 0x21, 0x5b/0x5d) must not stop it.
TEST(JsonCodec, ReadingFindsWhereAPlainRunEndsAtEveryOffset) {
    const std::string filler = "\x20\x7f!#[]^_`~0123456789abcdefghijklmn";
    for (std::size_t at = 0; at < 24; ++at) {
        const auto before = filler.substr(0, at), after = filler.substr(at);
        EXPECT_EQ(*json::read<std::string>("\"" + before + "\""), before) << "at " << at;
        EXPECT_EQ(*json::read<std::string>("\"" + before + "\\u00e9" + after + "\""),
                  before + "\xc3\xa9" + after)
            << "at " << at;
        for (const char* raw : {"\x01", "\x1f", "\t", "\x80", "\xc3("})
            EXPECT_FALSE(json::read<std::string>("\"" + before + raw + after + "\"").has_value())
                << "byte " << int(static_cast<unsigned char>(raw[0])) << " at " << at;
        EXPECT_FALSE(json::read<std::string>("\"" + before).has_value()) << "unclosed at " << at;
    }
}

TEST(JsonCodec, TokenizerRefusesMalformedText) {
    const char* cases[] = {
        R"({"name":"a"]})",  R"([1,])",          R"({,})",          R"({"name" "a"})",
        R"({"name":tru})",   R"({"ui":[1 2]})",  R"({"ui":.5})",    R"({"ui":-})",
        R"({"ui":1.})",      R"({"ui":1e})",     R"({'name':'a'})", R"({"ui":NaN})",
        "{\"ui\":\"\x80\"}", R"({"ui":"\u12"})", "\xef\xbb\xbf{}",
    };
    for (auto* text : cases) EXPECT_FALSE(json::read<Sample>(text).has_value()) << text;
    EXPECT_FALSE(json::read<Sample>(std::string_view("{}\0", 3)).has_value());
}

TEST(JsonCodec, NestingLimit) {
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = json::read<Sample>("{\"ui\":" + deep + "}");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(json::read<Sample>("{\"ui\":" + ok + "}").has_value());
    EXPECT_TRUE(json::parse_free(ok).has_value());
}

TEST(JsonCodec, ErrorPositionCountsLines) {
    auto r = json::read<Sample>("{\n  \"name\": \"a\",\n  \"size\": \"big\"\n}");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("size"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("line 3 column 11"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("big"), std::string::npos) << r.error();
}

// What the program stores for itself carries any bytes (a folder name need not be UTF-8): each byte of
// a malformed sequence is written as an escape from U+DC80 to U+DCFF, at any offset of a long text.
TEST(JsonCodec, StoredFormCarriesAnyBytes) {
    const std::string filler = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \"\\\x01 0123456789abcdefghijklm";
    const std::pair<std::string, std::string_view> bad[] = {
        {"\xe9", "\\udce9"},
        {"\x80", "\\udc80"},
        {"\xff\xfe", "\\udcff\\udcfe"},
        {"\xc0\xaf", "\\udcc0\\udcaf"},  // overlong
        {"\xed\xa0\x80", "\\udced\\udca0\\udc80"},
        {"\xf0\x9f\x98", "\\udcf0\\udc9f\\udc98"},  // surrogate, cut
    };
    for (const auto& [bytes, escaped] : bad) {
        for (std::size_t at = 0; at < 24; ++at) {
            if (at > 0 && at < filler.size() && (static_cast<unsigned char>(filler[at]) & 0xC0) == 0x80)
                continue;  // inside a character of the filler
            std::string text = filler.substr(0, at) + bytes + filler.substr(at);
            auto stored = json::write_stored(text);
            EXPECT_NE(stored.find(escaped), std::string::npos) << stored;
            auto back = json::read_stored<std::string>(stored);
            ASSERT_TRUE(back.has_value()) << back.error();
            EXPECT_EQ(*back, text) << "at " << at;
        }
    }
    // Valid text is written as before, so stored rows and older rows read alike...
    EXPECT_EQ(json::write_stored(filler), json::write(filler));
    EXPECT_EQ(*json::read_stored<std::string>(json::write(filler)), filler);
    // ...a raw byte an older version wrote is kept, and what is not a byte escape is still refused.
    EXPECT_EQ(*json::read_stored<std::string>("\"caf\xe9\""), "caf\xe9");
    EXPECT_EQ(*json::read_stored<std::string>(R"("\ud83d\udce9")"), "\xf0\x9f\x93\xa9");
    for (auto* text : {R"("\udc7f")", R"("\ud800")", R"("\udbff\u0041")"})
        EXPECT_FALSE(json::read_stored<std::string>(text).has_value()) << text;
    // Pages and files people read keep the strict form: what is not UTF-8 is shown as U+FFFD, so one such
    // folder never makes a whole list unreadable.
    EXPECT_EQ(json::write(std::string("a\xe9"
                                      "b\xff\xfe")),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_EQ(*json::read<std::string>(json::write(filler + "\xe9")), filler + "\xEF\xBF\xBD");
    EXPECT_FALSE(json::read<std::string>(R"("\udce9")").has_value());
    EXPECT_FALSE(json::read<std::string>("\"caf\xe9\"").has_value());
}
