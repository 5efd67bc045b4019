#include "grabber/links.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace links = jorv::grabber::links;
using jorv::common::url::Url;

namespace {

Url url(const char* text) {
    auto u = jorv::common::url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return *u;
}

using List = std::vector<std::string>;

TEST(Selector, TakesTypeAndAttributeListsAndRefusesTheRest) {
    auto one = links::Selector::parse("a[href]");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->parts().size(), 1u);
    auto two = links::Selector::parse("img[srcset], source[srcset]");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->parts().size(), 2u);
    for (const char* refused : {"a", "a[href=x]", "a.b[href]", "div > a[href]", "a[href] img[src]", "[href]",
                                "blink-tag[href]", "a[href],", "*[href]", "a:hover[href]"}) {
        EXPECT_FALSE(links::Selector::parse(refused).has_value()) << refused;
    }
}

struct ExtractCase {
    const char* what;
    const char* page;
    const char* html;
    List expected;
};

TEST(Extract, Table) {
    const ExtractCase cases[] = {
        {"rows come grouped by selector, srcset candidates last",
         "http://h/dir/p.html",
         R"(<img src="1.jpg"><a href="a.html">x</a><img srcset="s.jpg 1x"><area href="m.html"><a href="b.pdf">y</a>)",
         {"http://h/dir/a.html", "http://h/dir/b.pdf", "http://h/dir/m.html", "http://h/dir/1.jpg",
          "http://h/dir/s.jpg"}},
        {"a base on another host moves relative links",
         "http://h/p.html",
         R"(<head><base href="https://other.example/sub/"><base href="http://ignored/"></head><a href="x.zip">x</a>)",
         {"https://other.example/sub/x.zip"}},
        {"a javascript base is ignored",
         "http://h/d/p.html",
         R"h(<base href="javascript:alert(1)"><a href="x.zip">x</a>)h",
         {"http://h/d/x.zip"}},
        {"a base that does not parse is ignored",
         "http://h/d/p.html",
         R"(<base href="http://[bad/"><a href="x.zip">x</a>)",
         {"http://h/d/x.zip"}},
        {"skipped schemes and blanks drop out, a bare fragment stays",
         "http://h/p.html",
         R"h(<a href="  mailto:a@b">m</a><a href="   JavaScript:void(0)">j</a><a href="tel:1">t</a><a href="">e</a>
            <a href="data:text/plain,x">d</a><a href="ftp://h/f.zip">f</a><a href="#top">t</a>)h",
         {"http://h/p.html#top"}},
        {"srcset gives only its first candidate",
         "http://h/",
         R"(<img srcset="small.jpg 320w, large.jpg 1024w"><picture><source srcset=" s.webp 1x,l.webp 2x"></picture>)",
         {"http://h/small.jpg", "http://h/s.webp"}},
        {"the same address twice comes once, at the a link's place",
         "http://h/",
         R"(<img src="/f.png"><a href="/f.png">f</a><a href="http://h/f.png">again</a>)",
         {"http://h/f.png"}},
        {"every table row",
         "http://h/",
         R"(<a href="1"></a><area href="2"><img src="3"><source src="4"><video src="5"></video><audio src="6"></audio>
            <iframe src="7"></iframe><link href="9"><embed src="10"><object data="11"></object>)",
         {"http://h/1", "http://h/2", "http://h/3", "http://h/4", "http://h/5", "http://h/6", "http://h/7",
          "http://h/9", "http://h/10", "http://h/11"}},
        {"frames in a frameset",
         "http://h/",
         R"(<frameset><frame src="left.html"><frame src="right.html"></frameset>)",
         {"http://h/left.html", "http://h/right.html"}},
        {"broken markup still yields its links",
         "http://h/",
         R"(<div><a href="one.pdf">one<p><a href='two.pdf'>two</div></table><a href=three.pdf>)",
         {"http://h/one.pdf", "http://h/two.pdf", "http://h/three.pdf"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(links::extract(url(c.page), c.html), c.expected) << c.what;
    }
}

TEST(Resolve, KeepsTheFragmentAndRefusesOtherSchemes) {
    auto base = url("https://h/a/b.html");
    EXPECT_EQ(links::resolve(" ../c.html#x ", base)->href(), "https://h/c.html#x");
    EXPECT_EQ(links::resolve("//other/x", base)->href(), "https://other/x");
    EXPECT_FALSE(links::resolve("  \t ", base).has_value());
    EXPECT_FALSE(links::resolve("BLOB:https://h/1", base).has_value());
    EXPECT_FALSE(links::resolve("about:blank", base).has_value());
    EXPECT_FALSE(links::resolve("sms:123", base).has_value());
    EXPECT_FALSE(links::resolve("file:///etc/passwd", base).has_value());
    EXPECT_FALSE(links::resolve("http://[::1", base).has_value());
}

TEST(Normalize, DropsOnlyTheFragment) {
    EXPECT_EQ(links::normalize(url("HTTP://H:80/A/?q=1#frag")).href(), "http://h/A/?q=1");
    EXPECT_EQ(links::normalize(url("https://h:8443/x?b=2&a=1")).href(), "https://h:8443/x?b=2&a=1");
}

TEST(Extension, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/archive.tgz.gz", "gz"},
        {"http://h/.htaccess", ""},
        {"http://h/photo.JPEG", "jpeg"},
        {"http://h/some.dir/", ""},
        {"http://h/file.abcdefghijk", ""},  // 11 characters
        {"http://h/file.abcdefghij", "abcdefghij"},
        {"http://h/file.tar_gz", ""},
        {"http://h/file.", ""},
        {"http://h/plain", ""},
        {"http://h/page.php?download=x.zip", "php"},
        {"http://h/a%2Ezip", ""},
        {"http://h/", ""},
    };
    for (const auto& [address, ext] : cases) EXPECT_EQ(links::extension(url(address)), ext) << address;
}

TEST(SiteHost, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://WWW.Example.COM/x", "example.com"},
        {"http://www2.example.com/", "www2.example.com"},
        {"http://www.www.example.com/", "www.example.com"},
        {"http://[::1]:8080/", "[::1]"},
        {"http://127.0.0.1:9/", "127.0.0.1"},
    };
    for (const auto& [address, host] : cases) EXPECT_EQ(links::site_host(url(address)), host) << address;
    EXPECT_EQ(links::site_host(url("mailto:a@b")), "");
}

}  // namespace

namespace {

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

// Pages that real sites write, however sloppy or long, are read whole; only nesting without end is cut.
TEST(Extract, DeepNestingIsCutBeforeTheParse) {
    struct Case {
        const char* what;
        std::string html;
        bool last_link_found;
    };
    const int many = 5000;
    const Case cases[] = {
        {"nesting well under the limit", repeat("<div>", 400) + repeat("</div>", 400), true},
        {"elements left open inside closed ones", repeat("<div><span><b></div>", many), true},
        {"paragraphs, items and cells that end by themselves",
         repeat("<p>x", many) + "<ul>" + repeat("<li>y", many) + "</ul><table>" + repeat("<tr><td>z", many) +
             "</table>",
         true},
        {"links without their end tag", repeat("<a href=\"/x\">x", many), true},
        {"void elements, also written self-closed", repeat("<br><img src=\"/i.png\"><hr/>", many), true},
        {"drawings of many self-closed parts", "<svg>" + repeat("<path d=\"M0 0\"/>", many) + "</svg>", true},
        {"tags inside scripts, styles and comments",
         "<script>" + repeat("document.write('<div>');", many) + "</SCRIPT><style>" + repeat("<div>", many) +
             "</style><!--" + repeat("<div>", many) + "-->" + "<textarea>" + repeat("<div>", many) +
             "</textarea>",
         true},
        {"a > inside a quoted attribute", repeat("<div title=\"a>b\">", 400) + repeat("</div>", 400), true},
        {"nesting without end", repeat("<div>", 40000), false},
        {"nesting just past the limit", repeat("<span>", static_cast<int>(links::kNestingLimit)), false},
        {"nesting in upper case", repeat("<DIV>", 40000), false},
        {"HTML elements written self-closed still nest", repeat("<div/>", 40000), false},
    };
    for (const auto& c : cases) {
        auto html = "<html><body><a href=\"/first.zip\">1</a>" + c.html + "<a href=\"/last.zip\">2</a>";
        auto found = links::extract(url("http://h/"), html);
        ASSERT_FALSE(found.empty()) << c.what;
        EXPECT_EQ(found.front(), "http://h/first.zip") << c.what;
        bool last = std::find(found.begin(), found.end(), "http://h/last.zip") != found.end();
        EXPECT_EQ(last, c.last_link_found) << c.what;
    }
}
