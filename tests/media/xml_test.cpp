// The tolerant element tree: what it repairs, what it keeps, and what it refuses.
#include <gtest/gtest.h>

#include "media/xml.hpp"

namespace xml = jorv::media::xml;

namespace {
// A failed parse is reported with the parser's own error, and an empty element is returned so the
// calling test can go on. ASSERT_TRUE would not compile here, since it needs a function returning
// void.
xml::Element tree(std::string_view text) {
    auto r = xml::parse(text);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : xml::Element{};
}
std::vector<std::string> names(const xml::Element& e) {
    std::vector<std::string> out;
    for (const auto& c : e.children) out.push_back(c.name);
    return out;
}
}  // namespace

TEST(XmlTree, RepairsSloppyDocuments) {
    // Two elements are opened and one end tag follows, yet the tree comes out whole.
    auto a = tree("<MPD><Period></MPD>");
    EXPECT_EQ(a.name, "MPD");
    EXPECT_EQ(names(a), (std::vector<std::string>{"Period"}));
    auto b = tree("<a/><b/>");
    EXPECT_EQ(b.name, "a");
    // The byte order mark, declaration, DOCTYPE and comment before the root are skipped. Prefixes
    // are cut from names, and </Other> closes Child although the names differ, which makes Child2
    // its sibling.
    auto c = tree(
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\"> ]><!-- -- -->"
        "<x:Root xmlns:x=\"u\" xmlns=\"d\" x:id=\"1\"><y:Child>t</Other><Child2/></x:Root><stray>s</stray>");
    EXPECT_EQ(c.name, "Root");
    EXPECT_EQ(names(c), (std::vector<std::string>{"Child", "Child2"}));
    // xmlns:x loses its prefix like other attributes and is found as x.
    EXPECT_EQ(c.attr("x"), "u");
    EXPECT_EQ(c.attr("xmlns"), "d");
    EXPECT_EQ(c.attr("id"), "1");
    EXPECT_EQ(c.child("Child")->text, "t");
    EXPECT_EQ(c.child("Nothing"), nullptr);
    auto d = tree("<a>\n  <b/>\r\n  <c>x\ry</c>\n</a>");
    EXPECT_EQ(d.text, "\n  \n  \n");  // white space between children is kept, line ends as LF
    EXPECT_EQ(d.child("c")->text, "x\ny");
}

TEST(XmlTree, TextAndAttributeValues) {
    // Unknown references and the one to character 0 stay as written, and CDATA is taken literally.
    auto e = tree(
        "<BaseURL a=\"x&lt;y\ttab\nline\" b='&#65;&#x42;' c=\"&foo;\" d e=unquoted f=\"1\">"
        "a&amp;b&foo;&#x1F600;&#0;<![CDATA[<not> & a tag]]></BaseURL>");
    EXPECT_EQ(e.text, "a&b&foo;\U0001F600&#0;<not> & a tag");
    // Tabs and line ends inside an attribute value become spaces, unlike those in element text.
    EXPECT_EQ(e.attr("a"), "x<y tab line");
    EXPECT_EQ(e.attr("b"), "AB");
    EXPECT_EQ(e.attr("c"), "&foo;");  // does not unescape: the raw value is kept
    EXPECT_EQ(e.attr("d"), "");
    EXPECT_EQ(e.attr("e"), std::nullopt);  // malformed, skipped
    EXPECT_EQ(e.attr("f"), "1");
}

TEST(XmlTree, NestingBound) {
    std::string ok, deep;
    for (int i = 0; i < 64; ++i) ok += "<e>";
    EXPECT_TRUE(xml::parse(ok));
    for (int i = 0; i < 65; ++i) deep += "<e>";
    auto r = xml::parse(deep);
    ASSERT_FALSE(r);
    // The offset is the end of the 65th tag: 65 × 3 characters = 195.
    EXPECT_EQ(r.error(), "XML nested too deeply at 195 (more than 64 levels)");
    std::string empties;  // empty elements never open a level
    for (int i = 0; i < 63; ++i) empties += "<e>";
    for (int i = 0; i < 1000; ++i) empties += "<f/>";
    EXPECT_TRUE(xml::parse(empties));
}

TEST(XmlTree, Refusals) {
    // Offsets count from the start of the text. Unclosed parts and stray ampersands are reported
    // where they begin, but the end tag without an element is reported just after it, at 4.
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty XML document"},
        {"<!-- only a comment -->", "empty XML document"},
        {"  text only ", "empty XML document"},
        {"</a>", "XML error at 4: end tag </a> with no open element"},
        {"<a>x & y</a>", "XML error at 5: '&' does not start a reference"},
        {"<a>x &amp</a>", "XML error at 5: '&' does not start a reference"},
        {"<a><!-- never closed", "XML error at 3: unclosed comment"},
        {"<a b=\"1></a>", "XML error at 0: unclosed attribute value"},
        {"<a><![CDATA[x", "XML error at 3: unclosed CDATA section"},
        {"<a><>", "XML error at 3: a tag without a name"},
    };
    for (const auto& [text, error] : cases) {
        auto r = xml::parse(text);
        // Stops the test at a text that parsed after all, since there would be no error to read
        // below.
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}
