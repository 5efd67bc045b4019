/*
 * Checks how links are pulled out of a page and how their addresses are treated afterwards. Small
 * tables pair an input with its exact result for selectors, resolving, normalizing, extensions and
 * site hosts, while larger generated pages test how nesting is bounded. In those, nesting_cut
 * gives a byte offset into the page, parsed_depth hands the text before it straight to gumbo and
 * measures the tree, and extract gets the whole page, so a link behind the cut must still turn up.
 * Random pages come from fixed seeds, and a stop flag passed to extract is checked to empty its
 * result.
 */
#include "grabber/links.hpp"

#include <gumbo.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

namespace links = jorv::grabber::links;
using jorv::common::url::Url;

namespace {

// Pass only text that parses. EXPECT_TRUE records a failure but does not return, so the
// dereference below runs either way.
Url url(const char* text) {
    auto u = jorv::common::url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return *u;
}

using List = std::vector<std::string>;

// Each comma-separated alternative becomes one part, and an alternative is a type followed by an
// attribute name in brackets. One bad alternative refuses the whole text: the trailing comma in
// "a[href]," gives no selector at all, not a selector with one part.
TEST(Selector, TakesTypeAndAttributeListsAndRefusesTheRest) {
    auto one = links::Selector::parse("a[href]");
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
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

// One page and the links it must yield. Relative links resolve against page unless the markup has
// a usable base. The vectors are compared element by element, so a wrong order in expected fails
// just like a missing link.
struct ExtractCase {
    const char* what;
    const char* page;
    const char* html;
    List expected;
};

// Order is by selector first and by place in the page second. In the first case the img comes
// first in the markup, yet a.html and b.pdf lead because both are a links, then m.html from the
// area, then 1.jpg from src, then s.jpg from srcset.
TEST(Extract, Table) {
    // Rows whose markup has a closing parenthesis right before a quote, as after alert(1), need
    // the R"h( form of raw string; with the plain form the literal would end there.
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
    // Blanks alone count as no link, whereas an empty reference under the usual URL rules would
    // mean the base page itself.
    EXPECT_FALSE(links::resolve("  \t ", base).has_value());
    // The upper-case scheme must be refused as its lower-case form would be, so the match cannot
    // depend on case.
    EXPECT_FALSE(links::resolve("BLOB:https://h/1", base).has_value());
    EXPECT_FALSE(links::resolve("about:blank", base).has_value());
    EXPECT_FALSE(links::resolve("sms:123", base).has_value());
    EXPECT_FALSE(links::resolve("file:///etc/passwd", base).has_value());
    // The bracket is left open, so the address does not parse; the result is empty, not a path
    // joined to the base.
    EXPECT_FALSE(links::resolve("http://[::1", base).has_value());
}

// Both inputs pass through parse first, so the lower-case host and the missing port 80, the
// default for http, are results of the two steps together. Path case, the order of query
// parameters and a port that is not the default must survive, since a server may tell such
// addresses apart.
TEST(Normalize, DropsOnlyTheFragment) {
    EXPECT_EQ(links::normalize(url("HTTP://H:80/A/?q=1#frag")).href(), "http://h/A/?q=1");
    EXPECT_EQ(links::normalize(url("https://h:8443/x?b=2&a=1")).href(), "https://h:8443/x?b=2&a=1");
}

// The extension is what follows the last dot of the last path segment, in lower case:
// archive.tgz.gz gives gz. Ten characters are accepted and eleven give an empty string, as do an
// underscore, a name that merely starts with a dot and a trailing dot. The query plays no part, so
// page.php?download=x.zip is php, and an encoded dot (%2E) does not count as one.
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
    // An address without a host gives an empty string rather than a failure.
    EXPECT_EQ(links::site_host(url("mailto:a@b")), "");
}

}  // namespace

namespace {

// Returns an empty string when n is zero or negative.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

// Pages that real sites write, however sloppy or long, are read whole; only nesting without end is cut,
// and the links after the cut are still found.
TEST(Extract, DeepNestingIsCutBeforeTheParse) {
    struct Case {
        const char* what;
        std::string html;
        // True when nothing may be cut, which nesting_cut reports by returning the full length of
        // the page.
        bool whole;
    };
    // More open elements than the limit allows if every start tag counted as nesting, so the rows
    // using it pass only when elements that are closed, void, ended by a sibling or mere text
    // inside a script or comment are left out of the depth.
    const int many = 5000;
    // The row just past the limit opens exactly kNestingLimit spans; the html and body elements
    // around them take the depth over it.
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
        // One link stands before the tested markup and one after it, so the checks below show that
        // neither the cut nor the markup itself loses what surrounds it.
        auto html = "<html><body><a href=\"/first.zip\">1</a>" + c.html + "<a href=\"/last.zip\">2</a>";
        EXPECT_EQ(links::nesting_cut(html, links::kNestingLimit) == html.size(), c.whole) << c.what;
        auto found = links::extract(url("http://h/"), html);
        // front() on an empty vector is undefined, so an empty result has to end the test here.
        ASSERT_FALSE(found.empty()) << c.what;
        EXPECT_EQ(found.front(), "http://h/first.zip") << c.what;
        EXPECT_NE(std::find(found.begin(), found.end(), "http://h/last.zip"), found.end()) << c.what;
    }
}

namespace {

// The deepest element of the tree gumbo builds from the text.
std::size_t parsed_depth(std::string_view html) {
    // The length is passed along with the pointer, so a view of part of a page works without a
    // terminating null.
    auto* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::size_t deepest = 0;
    // An explicit stack replaces recursion, so a very deep tree does not use up the call stack of
    // the test itself. The document node has depth 0 and the html element under it depth 1.
    std::vector<std::pair<const GumboNode*, std::size_t>> stack{{output->document, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        // Stays null for text, comments and other leaves, which have no children vector; reading
        // the element member of the union for them would be wrong.
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
        // Template nodes keep their children in the same union member as ordinary elements.
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE)
            children = &node->v.element.children;
        if (children == nullptr) continue;
        for (unsigned i = 0; i < children->length; ++i)
            stack.emplace_back(static_cast<const GumboNode*>(children->data[i]), depth + 1);
    }
    // Frees the whole tree, so only the number may leave this function. The options must be those
    // used for the parse, since they carry the deallocator that matches its allocator.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return deepest;
}

}  // namespace

// Elements that end each other in one place nest in another, and end tags do not always reach their
// element: the cut holds wherever the parser would nest, not only for the usual suspects.
TEST(Extract, NestingTheParserBuildsAnywhereIsCut) {
    // Far beyond the limit, so a row whose markup is wrongly taken as flat returns the full length
    // and fails the first check below.
    const int many = 40000;
    const std::pair<const char*, std::string> cases[] = {
        {"ruby text outside a ruby", repeat("<rt>", many)},
        {"ruby parts outside a ruby", repeat("<rb><rp><rtc>", many)},
        {"links, cells and ruby text inside SVG", "<svg>" + repeat("<a><td><rt>", many)},
        {"links, cells and ruby text inside MathML", "<math>" + repeat("<a><td><rt>", many)},
        {"void names inside SVG", "<svg>" + repeat("<source><br >", many)},
        {"tag names that run on past other characters", repeat("<p<x>", many)},
        {"HTML inside an SVG integration point", "<svg><foreignObject>" + repeat("<x/>", many)},
        {"HTML after SVG, written self-closed", "<svg>" + repeat("<div/>", many)},
        {"option groups outside a select", repeat("<optgroup>", many)},
        {"end tags stopped by a block", repeat("<span><div></span>", many)},
        {"formatting end tags across a block", repeat("<b><div></b>", many)},
        {"end tags outside their scope", repeat("<div><table></div>", many)},
        {"plaintext inside SVG", "<svg><plaintext>" + repeat("<g>", many)},
        {"text elements a select drops", "<select><math><body><style>" + repeat("<template><div>", many)},
        {"the document's end tags in the middle", repeat("<head><div><div></head></body></html>", many)},
    };
    for (const auto& [what, body] : cases) {
        auto html = "<html><body><a href=\"/first.zip\">1</a>" + body + "<a href=\"/last.zip\">2</a>";
        auto cut = links::nesting_cut(html, links::kNestingLimit);
        EXPECT_LT(cut, html.size()) << what;
        // The bound is a multiple of the limit because the parser adds elements the text does not
        // show, such as the tbody between a table and its tr.
        EXPECT_LE(parsed_depth(std::string_view(html).substr(0, cut)), 4 * links::kNestingLimit) << what;
        // The whole page goes in, not the part before the cut, so last.zip can be found only if
        // reading goes on past it.
        auto found = links::extract(url("http://h/"), html);
        ASSERT_FALSE(found.empty()) << what;
        EXPECT_EQ(found.front(), "http://h/first.zip") << what;
        EXPECT_NE(std::find(found.begin(), found.end(), "http://h/last.zip"), found.end()) << what;
    }
}

// Past the cut the page is read on: the links inside the deep nest and after it are found, once each,
// against the page's first <base>, however many times the page nests too deep; within each stretch of the
// page by selector row.
TEST(Extract, LinksPastTheNestingCutAreKept) {
    // The divs are closed again after the inner markup, so what follows a deep part is back at the
    // outer level. Two such parts in one page make it nest too deep more than once.
    const auto deep = [](const std::string& inner) {
        return repeat("<div>", 3000) + inner + repeat("</div>", 3000);
    };
    const std::string html =
        "<html><head><base href=\"http://b/d/\"></head><body><a href=\"first.zip\">1</a>" +
        deep("<a href=\"deep.zip\">d</a><base href=\"http://other/\">") +
        "<a href=\"after.zip\">a</a><img src=\"first.zip\">" + deep("<img srcset=\"pic.png 2x\">") +
        "<a href=\"/last.zip\">l</a>";
    // Makes sure the page is really cut; otherwise the list below would prove nothing about links
    // past it.
    ASSERT_LT(links::nesting_cut(html, links::kNestingLimit), html.size());
    EXPECT_EQ(links::extract(url("http://h/"), html),
              (List{"http://b/d/first.zip", "http://b/d/deep.zip", "http://b/d/after.zip",
                    "http://b/last.zip", "http://b/d/pic.png"}));
    // The flag is set before the call, so even links that stand ahead of the cut must not be
    // returned.
    std::atomic<bool> stop{true};
    EXPECT_EQ(links::extract(url("http://h/"), html, &stop), List{});
}

// Tag soup of every kind that bends the parser's nesting: however it falls, what is left after the cut
// is nested by the parser no deeper than a small multiple of the limit.
TEST(Extract, CutBoundsTheParsersDepthForTagSoup) {
    const std::vector<std::string> tags{
        "<div>",       "</div>",    "<span>",    "</span>",         "<b>",        "</b>",
        "<i class=x>", "</i>",      "<font>",    "</font>",         "<p>",        "</p>",
        "<li>",        "<td>",      "<tr>",      "<table>",         "</table>",   "<svg>",
        "</svg>",      "<math>",    "<mi>",      "<foreignObject>", "<desc>",     "<g/>",
        "<rt>",        "<ruby>",    "</ruby>",   "<select>",        "<optgroup>", "<option>",
        "<a>",         "</a>",      "<object>",  "</object>",       "<template>", "</template>",
        "<button>",    "<form>",    "<nobr>",    "<x-y>",           "</x-y>",     "<div/>",
        "<br>",        "<caption>", "<section>", "</section>",      "<dd>",       "<h1>",
    };
    // A small limit of its own instead of kNestingLimit, so 3000 random tags can reach it; the
    // final check then allows a depth of 4 * 32 = 128.
    const std::size_t limit = 32;
    // The fixed seed repeats the same pages from run to run. uniform_int_distribution may map the
    // numbers differently in another standard library, so the pages can differ between toolchains.
    std::mt19937 random(62);
    // Both ends of the range are included, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, tags.size() - 1);
    // Keeps the maximum over all rounds for a single check at the end, so a failure shows the
    // depth but not the round.
    std::size_t deepest = 0;
    for (int round = 0; round < 300; ++round) {
        std::string html;
        for (int i = 0; i < 3000; ++i) html += tags[pick(random)];
        auto cut = links::nesting_cut(html, limit);
        deepest = std::max(deepest, parsed_depth(std::string_view(html).substr(0, cut)));
    }
    EXPECT_LE(deepest, 4 * limit);
}

// The generative fuzz of the whole extraction: tag soup from the elements whose nesting rules differ, with
// odd tails and case. Every page must come back (no bound broken, no parse that ends the program). Seeded,
// so a failure repeats; JORV_FUZZ_RUNS runs longer.
TEST(Extract, FuzzedTagSoupAlwaysComesBack) {
    const std::vector<std::string> names{
        "div",       "span",  "b",      "a",        "nobr",   "p",        "li",
        "td",        "th",    "tr",     "tbody",    "thead",  "table",    "svg",
        "math",      "mi",    "mtext",  "desc",     "title",  "rt",       "rp",
        "rtc",       "ruby",  "select", "optgroup", "option", "object",   "template",
        "button",    "form",  "h1",     "pre",      "x-y",    "g",        "img",
        "br",        "input", "iframe", "script",   "style",  "textarea", "noscript",
        "plaintext", "html",  "body",   "head",     "keygen", "hr",       "foreignObject"};
    // Besides plain endings these hold a > inside a quoted value, which must not end the tag, and
    // "<x>", which runs on from the name before it: "p" then gives one tag called "p<x".
    const std::vector<std::string> tails{">", "/>", " x=1>", " class='a>b'>", "<x>", "\n>"};
    const char* env = std::getenv("JORV_FUZZ_RUNS");
    // Without the variable 400 pages are tried. Text that atoi cannot read as a number gives 0,
    // and then the loop does not run.
    const int runs = env ? std::atoi(env) : 400;
    std::mt19937 random(1205);
    for (int run = 0; run < runs; ++run) {
        // Placed first and as an a link, so it leads the result whenever the page yields links.
        std::string html = "<a href=\"/first.zip\">f</a>";
        // Between 100 and 1599 pieces.
        const int n = 100 + static_cast<int>(random() % 1500);
        for (int i = 0; i < n; ++i) {
            // A copy, so the change to upper case below does not alter the shared list.
            auto name = names[random() % names.size()];
            // About one name in ten is put in upper case. The cast to unsigned char is needed
            // because toupper is undefined for negative values.
            if (random() % 10 == 0)
                for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // Drawn once and compared with rising bounds: about 55 in 100 pieces are start tags,
            // 35 end tags, 5 plain text and 5 a tag without its closing >, which swallows the
            // beginning of the next piece.
            auto r = random() % 100;
            if (r < 55)
                html += "<" + name + tails[random() % tails.size()];
            else if (r < 90)
                html += "</" + name + ">";
            else if (r < 95)
                html += "x";
            else
                html += "<" + name;
        }
        auto found = links::extract(url("http://h/"), html);
        // Either the page was read, and its first link with it, or gumbo gave it up.
        EXPECT_TRUE(found.empty() || found.front() == "http://h/first.zip") << "run " << run;
        auto cut = links::nesting_cut(html, 32);
        // Allows a depth of 4 * 32 + 16 = 144, a little more than the tag soup test above.
        EXPECT_LE(parsed_depth(std::string_view(html).substr(0, cut)), 4 * 32u + 16) << "run " << run;
    }
}

// Pages that make gumbo fail one of its own assertions: the page yields no links, and the program goes on.
TEST(Extract, APageGumboCannotParseEndsOnlyItsParse) {
    // The page opens with a perfectly good link, so the empty list expected below means that a
    // failed parse yields nothing at all, not the links read up to the failure.
    const std::string pages[] = {
        "<a href=\"/a.zip\">a</a><math class='a>b'><thead x=1><mi><select\n><KEYGEN x=1><TH\n><tbody x=1><x>"
        "<select x=1><th\n></body>",
    };
    for (const auto& html : pages) EXPECT_EQ(links::extract(url("http://h/"), html), List{}) << html;
    // The next parse on the same thread is whole again.
    EXPECT_EQ(links::extract(url("http://h/"), "<a href=\"/b.zip\">b</a>"), List{"http://h/b.zip"});
}

// The first call shows that passing a flag that is not set changes nothing: the one link is found.
// The second starts with the flag already set, so it covers a stop asked for before the parse, not
// one raised in the middle of it.
TEST(Extract, AStoppedParseEndsWithoutLinks) {
    std::string html = "<a href=\"/a.zip\">a</a>" + repeat("<p>x", 1000);
    std::atomic<bool> stop{false};
    EXPECT_EQ(links::extract(url("http://h/"), html, &stop), List{"http://h/a.zip"});
    stop = true;
    EXPECT_EQ(links::extract(url("http://h/"), html, &stop), List{});
}
