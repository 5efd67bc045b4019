// Crawls of small sites written by each test and served on 127.0.0.1: nginx for real pages, the fault
// server where an answer must be scripted (HEAD refused, ranged answers, stalls, recorded headers).
#include "grabber/crawl.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "grabber/links.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/servers/test_hooks.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/sources.hpp"
#include "tests/support/wait.hpp"

namespace crawl = jorv::grabber::crawl;
using namespace jorv;
using namespace std::chrono_literals;
using core::CrawlError;
using core::CrawlOptions;
using core::CrawlProgress;
using core::FoundFile;
using testservers::FaultServer;
using testservers::Nginx;

namespace {

// What a crawl reported, in order.
class Recorder : public core::GrabObserver {
  public:
    // Reports can come from the crawl's threads while the test reads, so the lists are touched
    // under the lock.
    void file(FoundFile f) override {
        std::lock_guard lock(mutex_);
        files_.push_back(std::move(f));
    }
    void progress(CrawlProgress p) override {
        std::lock_guard lock(mutex_);
        progress_.push_back(std::move(p));
    }
    // Returns a copy, so the test can walk through it without holding the lock, and later reports
    // do not change it.
    std::vector<FoundFile> files() const {
        std::lock_guard lock(mutex_);
        return files_;
    }
    std::vector<CrawlProgress> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // The found addresses, with `base` taken off their front.
    std::vector<std::string> paths(const std::string& base) const {
        std::vector<std::string> out;
        // Addresses on another site stay whole. With an empty base nothing is cut off, so
        // paths("") gives the full addresses.
        for (const auto& f : files())
            out.push_back(f.url.starts_with(base) ? f.url.substr(base.size()) : f.url);
        return out;
    }

  private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<FoundFile> files_;
    std::vector<CrawlProgress> progress_;
};

// Holds how the crawl ended next to what it reported, so a test can look at the reports of a
// failed run too.
struct Outcome {
    std::expected<void, CrawlError> ended;
    std::shared_ptr<Recorder> seen;
};

// The page limit of 0 stands for the crawler's default. Tests that leave the start site switch
// same_site_only off and set a depth for other sites.
CrawlOptions options_for(std::string start, std::vector<std::string> types, std::uint32_t depth) {
    CrawlOptions o;
    o.start_url = std::move(start);
    o.file_types = std::move(types);
    o.depth_limit = depth;
    o.page_limit = 0;
    o.pages_at_once = 4;
    o.same_site_only = true;
    return o;
}

// Carries no cookie or authorization; tests about credentials add those themselves.
core::http::HeaderMap plain_headers() {
    return core::http::base_headers("jorv-test", std::nullopt, {});
}

// Runs a crawl to its end on the fixture's loop. Tests that need invented host names replace the
// client before they crawl.
class CrawlTest : public ::testing::Test {
  protected:
    tests::Loop loop;
    core::http::Client client = *core::http::ClientBuilder().no_proxy().build();

    // Blocks until the crawl has ended. A test that wants to stop it halfway must therefore cancel
    // the token from another thread.
    Outcome crawl(CrawlOptions o, core::http::HeaderMap headers = plain_headers(),
                  core::rt::CancelToken stop = {}) {
        auto seen = std::make_shared<Recorder>();
        auto ended = loop.run(crawl::run(client, std::move(headers), std::move(o), seen, stop));
        return {std::move(ended), seen};
    }
};

// A site of pages, files, a redirect, a download script, a 20 MB page and links to a second site (the same
// server under the name localhost).
class SiteTest : public CrawlTest {
  protected:
    jorv::tests::Sandbox box;
    std::unique_ptr<Nginx> web;
    std::string base, other;

    void SetUp() override {
        const auto& root = box.path();
        // The types block replaces nginx's own table. again.html leads through moved.html to
        // target.html, so that page is reached by two addresses. skip.html always answers 500, and
        // files under /dl/ have neither an extension nor an HTML type.
        web = std::make_unique<Nginx>(Nginx::Options{
            .root = root,
            .server_extra = "types { text/html html; application/pdf pdf; image/png png; image/jpeg jpg; }\n"
                            "    location = /moved.html { return 301 /target.html; }\n"
                            "    location = /again.html { return 302 /moved.html; }\n"
                            "    location /dl/ { default_type application/octet-stream; }\n"
                            "    location = /skip.html { return 500; }\n"});
        base = web->url("/");
        other = web->url("/", "localhost");
        // The start page links guide.pdf twice, the second time with a fragment, to test that it
        // is listed once. large.jpg is named in the srcset but not written to the box, so the
        // server has nothing to give for it.
        box.write("index.html",
                  R"(<html><head><title>t</title></head><body>
                      <a href="page1.html">1</a> <a href="docs/guide.pdf">guide</a> <a href="#top">top</a>
                      <img src="pic.png" srcset="small.jpg 300w, large.jpg 900w">
                      <a href="/moved.html">moved</a> <a href="/again.html">again</a>
                      <a href="/dl/get">script</a> <a href="big.html">big</a>
                      <a href="logout.html">logout</a> <a href="skip.html">broken</a>
                      <a href=")" +
                      other + R"(other.html">other site</a>
                      <a href="docs/guide.pdf#p2">guide again</a></body></html>)");
        // Puts deep.html two steps from the start and deep.pdf on it, and links back to the start
        // page, so a crawl that forgot its visited pages would go round.
        box.write("page1.html",
                  R"(<a href="deep.html">deep</a><a href="file2.pdf">2</a><a href="index.html">home</a>)");
        box.write("deep.html", R"(<a href="deep.pdf">deep</a>)");
        box.write("target.html", R"(<a href="target.pdf">t</a>)");
        box.write("logout.html", R"(<a href="bye.pdf">bye</a>)");
        box.write("other.html", R"(<a href="other.pdf">o</a><a href="third.html">3</a>
                                           <a href=")" +
                                    base + R"(page1.html">back</a>)");
        box.write("third.html", R"(<a href="third.pdf">3</a>)");
        // One link before and one after 20 MiB of spaces, so the second lies beyond the part of a
        // page that is read.
        std::string big = R"(<html><body><a href="early.pdf">early</a>)";
        big.append(20 * 1024 * 1024, ' ');
        big += R"(<a href="late.pdf">late</a></body></html>)";
        box.write("big.html", big);
        for (const char* f : {"docs/guide.pdf", "file2.pdf", "deep.pdf", "target.pdf", "bye.pdf", "other.pdf",
                              "third.pdf", "early.pdf", "late.pdf"})
            box.write(f, std::string(3000, 'p'));
        // The sizes are spread around the bounds of the size test: 100 is below them, 200 and the
        // 3000 of the PDFs are within, and 12345 is above.
        box.write("pic.png", std::string(100, 'i'));
        box.write("small.jpg", std::string(200, 'j'));
        box.write("dl/get", std::string(12345, 'd'));
    }
};

using Paths = std::vector<std::string>;

// The start page has depth 0 and its links depth 1, so with a limit of 0 its files are reported
// while its pages are not queued.
TEST_F(SiteTest, DepthZeroReadsTheStartPageOnly) {
    auto r = crawl(options_for(base, {"pdf"}, 0));
    ASSERT_TRUE(r.ended.has_value());
    // One entry for two links: the fragment of the second does not make it another file.
    EXPECT_EQ(r.seen->paths(base), (Paths{"docs/guide.pdf"}));
    // The last report describes the finished run, with one page read, an empty queue and no
    // current address.
    auto last = r.seen->progress().back();
    EXPECT_EQ(last.pages_explored, 1u);
    EXPECT_EQ(last.pages_queued, 0u);
    EXPECT_FALSE(last.current_url.has_value());
    auto f = r.seen->files().front();
    EXPECT_EQ(f.file_name, "guide.pdf");
    EXPECT_EQ(f.ext, "pdf");
    // The page that held the link, not the folder of the file.
    EXPECT_EQ(f.page_url, base);
    // Without a size filter a file known by its extension is not asked for its size.
    EXPECT_FALSE(f.size.has_value());
}

TEST_F(SiteTest, ABaseElementMovesThePagesLinks) {
    // Against the page's own address the link would lead to based/guide.pdf; the base element
    // moves it to docs/guide.pdf.
    box.write("based/index.html", R"(<head><base href="/docs/"></head><a href="guide.pdf">g</a>)");
    auto r = crawl(options_for(base + "based/", {"pdf"}, 0));
    ASSERT_TRUE(r.ended.has_value());
    EXPECT_EQ(r.seen->paths(base), (Paths{"docs/guide.pdf"}));
}

TEST_F(SiteTest, DepthOneFollowsRedirectsAndCutsBigPages) {
    // A file type is trimmed, loses its dot and is compared without regard to case, so this works
    // like "pdf".
    auto o = options_for(base, {" .PDF "}, 1);
    // The blank pattern must be ignored. Were it to match everything, nothing would be found.
    o.exclude_patterns = {"*logout*", "   "};
    auto r = crawl(o);
    ASSERT_TRUE(r.ended.has_value());
    auto found = r.seen->paths(base);
    // Several pages are fetched at once, so the order of the finds changes from run to run.
    std::sort(found.begin(), found.end());
    // late.pdf sits past the first 8 MiB of big.html; bye.pdf only on an excluded page; deep.pdf two
    // steps away; other.pdf on another site.
    EXPECT_EQ(found, (Paths{"docs/guide.pdf", "early.pdf", "file2.pdf", "target.pdf"}));
    auto last = r.seen->progress().back();
    // index, page1, big, target (reached twice through redirects, explored twice: no page is queued
    // twice, but two addresses led there), and the failing skip.html counted as an error.
    EXPECT_EQ(last.errors, 1u);
    // A lower bound, since the redirected page may be explored under either of its addresses.
    EXPECT_GE(last.pages_explored, 4u);
}

TEST_F(SiteTest, OtherSitesDepthFollowsOneStepAway) {
    // Depth 1 on the start site and, set below, one step onto other sites; the two counts are kept
    // apart.
    auto o = options_for(base, {"pdf"}, 1);
    o.same_site_only = false;
    o.other_sites_depth_limit = 1;
    o.exclude_patterns = {"*big.html"};
    auto r = crawl(o);
    ASSERT_TRUE(r.ended.has_value());
    auto found = r.seen->paths(other);
    // other.html is fetched and its file listed; third.html is a second step off the site.
    EXPECT_NE(std::find(found.begin(), found.end(), "other.pdf"), found.end());
    // other.html used up the single step, so its link to third.html is not followed.
    EXPECT_EQ(std::find(found.begin(), found.end(), "third.pdf"), found.end());
    // Its link back to the start site (depth 2 there) is not followed past the depth limit.
    EXPECT_EQ(std::find(found.begin(), found.end(), base + "deep.pdf"), found.end());

    // The same crawl with one more step allowed reaches third.html and with it third.pdf, so the
    // limit was what held it back before.
    o.other_sites_depth_limit = 2;
    auto wider = crawl(o).seen->paths(other);
    EXPECT_NE(std::find(wider.begin(), wider.end(), "third.pdf"), wider.end());
}

TEST_F(SiteTest, EveryFileModeTakesScriptsAndPictures) {
    // An empty list of types means files of every kind.
    auto o = options_for(base, {}, 1);
    // Exclusions hold for files as well as for pages: "*.pdf" keeps guide.pdf out of the result.
    o.exclude_patterns = {"*big.html", "*.pdf"};
    auto r = crawl(o);
    ASSERT_TRUE(r.ended.has_value());
    auto files = r.seen->files();
    // The iterators point into the one copy held in files, so they can be compared with its end;
    // calling files() again would give another list.
    auto find = [&](const std::string& path) {
        return std::find_if(files.begin(), files.end(),
                            [&](const FoundFile& f) { return f.url == base + path; });
    };
    ASSERT_NE(find("dl/get"), files.end());
    // No size filter is set, so the number comes from the answer to the link itself: an address
    // without an extension is fetched as a page and turns out to be a file.
    EXPECT_EQ(find("dl/get")->size, 12345u);
    EXPECT_EQ(find("dl/get")->file_name, "get");
    // With no dot in the name the extension is empty, and the file is still listed.
    EXPECT_EQ(find("dl/get")->ext, "");
    EXPECT_NE(find("pic.png"), files.end());
    EXPECT_NE(find("small.jpg"), files.end());
    EXPECT_EQ(find("large.jpg"), files.end());
    EXPECT_EQ(find("docs/guide.pdf"), files.end());

    // With file types set, the same script is a page that is not HTML, and nothing is collected from it.
    auto typed = crawl(options_for(base, {"png"}, 1)).seen->paths(base);
    EXPECT_EQ(typed, (Paths{"pic.png"}));
}

TEST_F(SiteTest, IncludePatternsPickFilesNotPages) {
    auto o = options_for(base, {"pdf"}, 2);
    // Neither index.html nor page1.html matches a pattern, yet the crawl has to pass through them
    // to reach the two files. The second pattern also shows that case does not matter.
    o.include_patterns = {"*deep*", "*TARGET*"};
    auto r = crawl(o);
    auto found = r.seen->paths(base);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Paths{"deep.pdf", "target.pdf"}));
}

TEST_F(SiteTest, PageLimitAndPagesAtOnce) {
    // Pages at once may change the speed but not the count: the first two rows differ in that
    // number and must both explore 7 pages. The last two must stop exactly at their limit.
    struct Case {
        std::uint32_t limit, at_once, explored;
    };
    // 0 reads as 500; 0 pages at once runs one, 16 runs ten.
    for (auto c : {Case{0, 0, 7}, Case{0, 16, 7}, Case{2, 4, 2}, Case{1, 10, 1}}) {
        auto o = options_for(base, {"pdf"}, 2);
        o.exclude_patterns = {"*big.html"};
        o.page_limit = c.limit;
        o.pages_at_once = c.at_once;
        auto r = crawl(o);
        ASSERT_TRUE(r.ended.has_value());
        EXPECT_EQ(r.seen->progress().back().pages_explored, c.explored) << c.limit << " " << c.at_once;
    }
}

// Without file types the names alone do not settle what is kept, so sizes are compared with the
// bounds. The upper bound is inclusive, as the PDFs of exactly 3000 bytes show. bye.pdf turns up
// because logout.html is not excluded this time.
TEST_F(SiteTest, SizeBoundsWithHead) {
    auto o = options_for(base, {}, 1);
    o.exclude_patterns = {"*big.html"};
    o.size_filter = true;
    o.min_size = 150;
    o.max_size = 3000;
    auto found = crawl(o).seen->paths(base);
    std::sort(found.begin(), found.end());
    // pic.png (100) is too small, dl/get (12345) too large; the PDFs (3000) and small.jpg (200) pass.
    EXPECT_EQ(found, (Paths{"bye.pdf", "docs/guide.pdf", "file2.pdf", "small.jpg", "target.pdf"}));
}

TEST_F(SiteTest, StartPageThatIsNotHtml) {
    // Every kind of file is wanted, yet a start address that leads to a file is an error and not a
    // find, because a crawl needs a page to begin with.
    auto r = crawl(options_for(base + "docs/guide.pdf", {}, 1));
    ASSERT_FALSE(r.ended.has_value());
    EXPECT_EQ(r.ended.error().display(), "HTTP error: the start URL is not an HTML page");
    EXPECT_EQ(r.seen->files().size(), 0u);
    // The failure is also counted in the last progress report, so an observer that watches nothing
    // else learns of it.
    EXPECT_EQ(r.seen->progress().back().errors, 1u);

    auto missing = crawl(options_for(base + "nothing.html", {}, 1));
    ASSERT_FALSE(missing.ended.has_value());
    EXPECT_EQ(missing.ended.error().display(), "HTTP error: " + base + "nothing.html: HTTP 404");
    EXPECT_EQ(missing.seen->progress().back().errors, 1u);
}

TEST_F(CrawlTest, BadStartAddresses) {
    // The texts are prefixes because the first case goes on with the parser's own words. The
    // second and third parse as addresses but are not ones a crawl can fetch.
    const std::pair<const char*, const char*> cases[] = {
        {"not an address", "invalid start URL: not an address: "},
        {"ftp://127.0.0.1/x", "invalid start URL: ftp://127.0.0.1/x"},
        {"mailto:a@b", "invalid start URL: mailto:a@b"},
    };
    for (const auto& [start, says] : cases) {
        auto r = crawl(options_for(start, {}, 1));
        ASSERT_FALSE(r.ended.has_value()) << start;
        EXPECT_TRUE(r.ended.error().display().starts_with(says)) << r.ended.error().display();
    }
}

// The fault server: sizes told only by a ranged GET, and the headers each request carried.
TEST_F(CrawlTest, SizesFromRangedGetWhenHeadIsRefused) {
    FaultServer server;
    // The crawl runs at depth 0, so the three links are dealt with as files alone and the requests
    // for them are size probes.
    server.route("/", {.content = R"(<a href="a.bin">a</a><a href="b.bin">b</a><a href="c.bin">c</a>)",
                       .content_type = "text/html"});
    // HEAD refused, then the route's own 206 with a total.
    server.route("/a.bin", {.content = std::string(5000, 'a'), .script = {{405}}});
    // HEAD refused, then a 206 without a total: no size, so it passes.
    server.route("/b.bin",
                 {.content = "b", .script = {{405}, {206, {{"Content-Range", "bytes 0-0/*"}}, "b"}}});
    // HEAD refused, then 206 with a total below the bound.
    server.route("/c.bin", {.content = std::string(10, 'c'), .script = {{405}}});
    auto o = options_for(server.url("/"), {"bin"}, 0);
    o.size_filter = true;
    o.min_size = 1024;
    auto r = crawl(o);
    ASSERT_TRUE(r.ended.has_value());
    auto files = r.seen->files();
    // a.bin passes with 5000 bytes and b.bin because its size stays unknown, while c.bin with 10
    // bytes falls below the bound of 1024.
    ASSERT_EQ(files.size(), 2u);
    // Probes may finish in any order.
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.url < y.url; });
    EXPECT_EQ(files[0].url, server.url("/a.bin"));
    EXPECT_EQ(files[0].size, 5000u);
    EXPECT_EQ(files[1].url, server.url("/b.bin"));
    EXPECT_FALSE(files[1].size.has_value());
    auto probes = server.requests("/a.bin");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].method, "HEAD");
    EXPECT_EQ(probes[1].method, "GET");
    // Asks for a single byte. The total is read from behind the slash of the answer's
    // Content-Range, as in bytes 0-0/5000, so the file itself is not loaded.
    EXPECT_EQ(probes[1].header("Range"), "bytes=0-0");
}

TEST_F(CrawlTest, ASizeProbeFollowsARedirectAtOnce) {
    FaultServer server;
    server.route("/", {.content = R"(<a href="moved.bin">m</a>)", .content_type = "text/html"});
    // The redirect announces a body, which an answer to HEAD never carries.
    server.route("/moved.bin", {.script = {{302, {{"Location", "/real.bin"}}, std::string(500, 'm')}},
                                .redirect = std::pair{302, std::string("/real.bin")}});
    // The size to be reported is the 4000 bytes of the target and not the 500 that the redirect
    // announced.
    server.route("/real.bin", {.content = std::string(4000, 'r')});
    auto o = options_for(server.url("/"), {"bin"}, 0);
    o.size_filter = true;
    o.min_size = 1;
    auto r = crawl(o);
    ASSERT_TRUE(r.ended.has_value());
    ASSERT_EQ(r.seen->files().size(), 1u);
    EXPECT_EQ(r.seen->files()[0].size, 4000u);
    // One HEAD each: the probe did not sit out its time limit on the redirect and fall back to a GET.
    for (const char* path : {"/moved.bin", "/real.bin"}) {
        auto reqs = server.requests(path);
        // A probe that waited for the announced body would time out and show up here as a second
        // request.
        ASSERT_EQ(reqs.size(), 1u) << path;
        EXPECT_EQ(reqs[0].method, "HEAD") << path;
    }
}

TEST_F(CrawlTest, CredentialsGoToTheStartSiteOnly) {
    FaultServer server;
    auto start = server.url("/", "localhost");
    server.route(
        "/", {.content = R"(<a href="/sub.html">s</a><a href=")" + server.url("/away.html") +
                         R"(">away</a><a href="/f.bin">f</a><a href=")" + server.url("/g.bin") + R"(">g</a>)",
              .content_type = "text/html"});
    server.route("/sub.html", {.content = "<p>sub</p>", .content_type = "text/html"});
    server.route("/away.html", {.content = "<p>away</p>", .content_type = "text/html"});
    server.route("/f.bin", {.content = std::string(2000, 'f')});
    server.route("/g.bin", {.content = std::string(2000, 'g')});
    auto o = options_for(start, {"bin"}, 1);
    o.same_site_only = false;
    o.other_sites_depth_limit = 1;
    o.size_filter = true;
    // With a bound set, the two files are probed too, so the headers of probes are checked along
    // with those of page requests.
    o.min_size = 1;
    auto headers = plain_headers();
    headers.set("Cookie", "session=s3cret");
    headers.set("Authorization", "Basic dTpw");
    auto r = crawl(o, headers);
    ASSERT_TRUE(r.ended.has_value());
    EXPECT_EQ(r.seen->files().size(), 2u);
    std::size_t on_site = 0, off_site = 0;
    for (const auto& req : server.requests()) {
        auto host = req.header("Host").value_or("");
        bool start_site = host.starts_with("localhost");
        (start_site ? on_site : off_site) += 1;
        // Compares two truths, so it fails when the cookie reaches the other site and also when it
        // is missing on the start site.
        EXPECT_EQ(req.header("Cookie").has_value(), start_site) << req.method << " " << host << req.target;
        EXPECT_EQ(req.header("Authorization").has_value(), start_site)
            << req.method << " " << host << req.target;
    }
    // On the start site these are the start page, sub.html and the probe of f.bin; elsewhere
    // away.html and the probe of g.bin. Without these counts the loop above would also pass if the
    // crawl had sent nothing.
    EXPECT_GE(on_site, 3u);
    EXPECT_GE(off_site, 2u);
}

// Names pinned to 127.0.0.1 in the client stand for a public site: neither its links nor its redirects may
// lead the crawl to 127.0.0.1, and its credentials go to its own origin only: not to its subdomains, nor
// to another site.
TEST_F(CrawlTest, APublicSiteNeverReachesPrivateAddresses) {
    FaultServer server;
    auto builder = core::http::ClientBuilder().no_proxy();
    for (const char* host : {"www.site.test", "cdn.site.test", "other.test"})
        core::http::TestHooks::pin_host(builder, host);
    // Connections to this server's port report a public address, so the test can tell the server's
    // public names from a bare 127.0.0.1.
    core::http::TestHooks::show_address(builder, server.port(), "203.0.113.10");
    // Replaces the fixture's client, which knows nothing of these names.
    client = *builder.build();
    // The same server under its true address, which from a public start must stay out of reach.
    auto inside = [&](const char* path) { return server.url(path); };
    auto at = [&](const char* host, const char* path) { return server.url(path, host); };
    server.route("/",
                 {.content = "<a href=\"/hop.html\">h</a><a href=\"/ok.html\">o</a>"
                             "<a href=\"/f.bin\">f</a><a href=\"" +
                             inside("/direct.bin") + "\">d</a><a href=\"" + at("cdn.site.test", "/c.bin") +
                             "\">c</a><a href=\"" + at("other.test", "/o.bin") + "\">o</a>",
                  .content_type = "text/html"});
    // The link looks harmless by its text; the redirect is what leads inside, so the rule has to
    // be applied again at each hop. ok.html beside it shows that a redirect within the site still
    // works.
    server.route("/hop.html", {.redirect = std::pair{302, inside("/inside.html")}});
    server.route("/ok.html", {.redirect = std::pair{301, at("www.site.test", "/fine.html")}});
    server.route("/f.bin", {.redirect = std::pair{302, inside("/secret.bin")}});
    for (const char* p : {"/inside.html", "/fine.html"})
        server.route(p, {.content = "<p>page</p>", .content_type = "text/html"});
    // Files that could be fetched if the rule failed, so a request for one of them would show in
    // the server's record.
    for (const char* p : {"/secret.bin", "/direct.bin", "/c.bin", "/o.bin"})
        server.route(p, {.content = std::string(2000, 'b')});

    auto o = options_for(at("www.site.test", "/"), {"bin"}, 1);
    o.same_site_only = false;
    o.other_sites_depth_limit = 1;
    o.size_filter = true;
    o.min_size = 1;
    auto headers = plain_headers();
    headers.set("Cookie", "session=s3cret");
    auto r = crawl(o, headers);
    ASSERT_TRUE(r.ended.has_value());

    // An empty base keeps the whole addresses, so the hosts are compared too.
    auto found = r.seen->paths("");
    std::sort(found.begin(), found.end());
    // f.bin is listed, without a size: its probes were not let through to 127.0.0.1.
    EXPECT_EQ(found, (Paths{at("cdn.site.test", "/c.bin"), at("other.test", "/o.bin"),
                            at("www.site.test", "/f.bin")}));
    // Reached through the redirect of ok.html, which proves that not every redirect is refused.
    EXPECT_EQ(server.requests("/fine.html").size(), 1u);
    // The refused redirect of a page is an error of the run; that of a size probe only leaves no size.
    EXPECT_EQ(r.seen->progress().back().errors, 1u);
    for (const auto& req : server.requests()) {
        auto host = req.header("Host").value_or("");
        EXPECT_FALSE(host.starts_with("127.0.0.1")) << req.method << " " << req.target;
        // cdn.site.test shares the start site's domain but not its origin, so it gets no cookie
        // either.
        EXPECT_EQ(req.header("Cookie").has_value(), host.starts_with("www.site.test"))
            << req.method << " " << host << req.target;
    }
    for (const char* p : {"/inside.html", "/secret.bin", "/direct.bin"})
        EXPECT_TRUE(server.requests(p).empty()) << p;
}

// Names that resolve into the user's own network pass every test of the address's text; the address their
// connection reaches gives them away. The site's server stands for a public one, the other server for a
// machine inside.
TEST_F(CrawlTest, ANameLeadingInsideIsRefusedAtItsConnection) {
    // Two servers, because the rule looks at the address of the connection: the port of the first
    // is shown as public, the second keeps reporting 127.0.0.1.
    FaultServer site, lan;
    auto builder = core::http::ClientBuilder().no_proxy();
    for (const char* host : {"www.site.test", "cdn.site.test", "intranet.test", "nas.test"})
        core::http::TestHooks::pin_host(builder, host);
    core::http::TestHooks::show_address(builder, site.port(), "203.0.113.10");
    client = *builder.build();
    auto public_at = [&](const char* host, const char* path) { return site.url(path, host); };
    // By its text this is an ordinary host name; what gives it away is the address behind it.
    auto inside = [&](const char* path) { return lan.url(path, "intranet.test"); };
    site.route("/", {.content = "<a href=\"" + inside("/inside.html") +
                                "\">i</a><a href=\"/hop.html\">h</a>" + "<a href=\"" + inside("/secret.bin") +
                                "\">s</a><a href=\"" + public_at("cdn.site.test", "/c.bin") + "\">c</a>",
                     .content_type = "text/html"});
    site.route("/hop.html", {.redirect = std::pair{302, inside("/moved.html")}});
    // Used as a start address further down, to separate a public start that is redirected inside
    // from a start that is inside itself.
    site.route("/jump.html", {.redirect = std::pair{302, inside("/")}});
    site.route("/c.bin", {.content = std::string(2000, 'c')});
    lan.route("/",
              {.content = "<a href=\"" + site.url("/lan.bin") + "\">l</a>", .content_type = "text/html"});
    // A crawl that read one of these pages would also find deeper.bin, so a breach would show in
    // the files as well as in the requests.
    for (const char* p : {"/inside.html", "/moved.html"})
        lan.route(p, {.content = "<a href=\"/deeper.bin\">d</a>", .content_type = "text/html"});
    for (const char* p : {"/secret.bin", "/deeper.bin"}) lan.route(p, {.content = std::string(2000, 'l')});
    site.route("/lan.bin", {.content = std::string(3000, 'l')});

    auto o = options_for(public_at("www.site.test", "/"), {"bin"}, 1);
    o.same_site_only = false;
    o.other_sites_depth_limit = 1;
    o.size_filter = true;
    o.min_size = 1;
    auto r = crawl(o);
    ASSERT_TRUE(r.ended.has_value());
    // The refusal must come after connecting but before a request is sent, so the server inside
    // has nothing on record. The message is evaluated only on failure, when there is a first
    // request to name.
    EXPECT_TRUE(lan.requests().empty()) << lan.requests().front().target;
    // The page link and the redirect each failed at their connection; the probe only learned no size.
    EXPECT_EQ(r.seen->progress().back().errors, 2u);
    auto files = r.seen->files();
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.url < y.url; });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].url, public_at("cdn.site.test", "/c.bin"));
    EXPECT_EQ(files[0].size, 2000u);
    // The file keeps its place in the list, because its link was found on a public page; its size
    // is what the refused connection withheld.
    EXPECT_EQ(files[1].url, inside("/secret.bin"));
    EXPECT_FALSE(files[1].size.has_value());

    // A start page that leads inside ends the run with the rule's text.
    auto jump = crawl(options_for(public_at("www.site.test", "/jump.html"), {"bin"}, 1));
    // For a linked page the same refusal counts as one error and the run goes on, but without a
    // start page there is nothing to go on with.
    ASSERT_FALSE(jump.ended.has_value());
    EXPECT_EQ(jump.ended.error().display(), "HTTP error: " + public_at("www.site.test", "/jump.html") +
                                                ": the target is a private address");
    EXPECT_TRUE(lan.requests().empty());

    // A start page that is itself inside (a name for a machine at home) opens the run to private
    // addresses, as a private start address does.
    auto home = crawl(options_for(lan.url("/", "nas.test"), {"bin"}, 1));
    ASSERT_TRUE(home.ended.has_value());
    EXPECT_EQ(home.seen->paths(""), (Paths{site.url("/lan.bin")}));
    // The runs before this one left no request on this server, so the single one belongs to the
    // run that started here.
    EXPECT_EQ(lan.requests("/").size(), 1u);
}

TEST_F(CrawlTest, StopWhileRequestsRun) {
    FaultServer server;
    std::string page = "<a href=\"/slow1.html\">1</a><a href=\"/slow2.html\">2</a><a href=\"/x.bin\">x</a>";
    server.route("/", {.content = page, .content_type = "text/html"});
    // These pages send 10 bytes and then stall, so the crawl is certain to be in the middle of two
    // requests when the stop comes.
    for (const char* p : {"/slow1.html", "/slow2.html"})
        server.route(p,
                     {.content = std::string(100000, 'x'), .content_type = "text/html", .stall_after = 10});
    server.route("/x.bin", {.content = "x"});
    core::rt::CancelToken stop;
    bool asked = false;
    // The crawl blocks the test's own thread, so the stop has to come from another. It waits until
    // the second slow page is asked for, at most 20 seconds, and then cancels in either case, so
    // the crawl cannot hang on the stalled pages for good.
    std::thread stopper([&] {
        asked = jorv::tests::eventually([&] { return !server.requests("/slow2.html").empty(); }, 20s);
        stop.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = crawl(options_for(server.url("/"), {"bin"}, 1), plain_headers(), stop);
    // Joined before asked is read: the variable is a plain bool, and the join is what makes the
    // other thread's write visible here.
    stopper.join();
    EXPECT_TRUE(asked) << "the second slow page was never asked for";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(r.ended.has_value());
    EXPECT_EQ(r.ended.error().kind, CrawlError::Kind::Cancelled);
    // The counts are taken right after the end, to be compared once the server has seen both
    // connections dropped. A report sent after run has returned would change them.
    auto reported = r.seen->progress().size();
    auto files = r.seen->files().size();
    // Once the server has seen both slow pages let go, nothing can come of them any more.
    EXPECT_TRUE(jorv::tests::eventually([&] { return server.stalls_abandoned() == 2; }, 10s));
    EXPECT_EQ(r.seen->progress().size(), reported);
    EXPECT_EQ(r.seen->files().size(), files);
}

// The runtime's blocking pool may be busy for as long as it likes (a player's read, a file copy): pages are
// parsed elsewhere.
TEST_F(CrawlTest, ParsingNeedsNoBlockingThread) {
    FaultServer server;
    server.route("/", {.content = R"(<a href="f.bin">f</a>)", .content_type = "text/html"});
    // The second number is the size of the blocking pool: with a single thread, one waiting task
    // is enough to occupy it.
    auto runtime = core::rt::Runtime::create(2, 1);
    std::promise<void> release;
    auto held = release.get_future().share();
    // Holds the pool's only thread until the promise is kept, which happens after the crawl.
    asio::post(runtime->blocking_pool(), [held] { held.wait(); });
    auto seen = std::make_shared<Recorder>();
    // If parsing needed that pool, this would not return, since the release comes after it.
    auto ended = core::rt::block_on(
        *runtime, crawl::run(client, plain_headers(), options_for(server.url("/"), {"bin"}, 0), seen, {}));
    // The waiting task has to end before the shutdown. The result is tested after both, so a
    // failure cannot leave the thread held.
    release.set_value();
    runtime->shutdown();
    ASSERT_TRUE(ended.has_value()) << ended.error().display();
    EXPECT_EQ(seen->paths(server.url("/")), (Paths{"f.bin"}));
}

// ---- decisions without a network ------------------------------------------------------------------------

jorv::common::url::Url url(const std::string& text) {
    // Dereferences the result unchecked, so it is meant for addresses known to be valid.
    return *jorv::common::url::parse(text);
}

TEST(Crawler, PrivateAddressesOnlyFromAPrivateStart) {
    const std::pair<const char*, bool> hosts[] = {
        {"http://127.0.0.1/", true},
        {"http://127.9.9.9/", true},
        {"http://10.1.2.3/", true},
        {"http://172.16.0.1/", true},
        {"http://172.31.255.1/", true},
        {"http://172.32.0.1/", false},
        {"http://192.168.1.1/", true},
        {"http://169.254.0.9/", true},
        {"http://[::1]/", true},
        {"http://[fc00::1]/", true},
        {"http://[fd12::1]/", true},
        {"http://[fe80::1]/", true},
        {"http://LOCALHOST./", true},
        {"http://a.localhost/", true},
        {"http://0x7f000001/", true},
        {"http://example.com/", false},
        {"http://8.8.8.8/", false},
        {"http://[2001:db8::1]/", false},
        {"http://localhost.example/", false},
    };
    for (const auto& [address, is_private] : hosts)
        EXPECT_EQ(crawl::is_private_host(url(address)), is_private) << address;
    // The numeric addresses connections report.
    const std::pair<const char*, bool> ips[] = {
        {"127.0.0.1", true},
        {"10.20.30.40", true},
        {"172.16.5.5", true},
        {"172.32.0.1", false},
        {"192.168.0.7", true},
        {"169.254.1.1", true},
        {"0.0.0.0", true},
        {"203.0.113.10", false},
        {"::1", true},
        {"::", true},
        {"fd00::5", true},
        {"FE80::1", true},
        {"2001:db8::1", false},
        {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"", false},
    };
    // The list includes unspecified addresses, upper-case digits and IPv4 addresses wrapped in
    // IPv6, which are judged by the IPv4 part. An empty text, where no address is known, counts as
    // not private.
    for (const auto& [ip, is_private] : ips) EXPECT_EQ(crawl::is_private_ip(ip), is_private) << ip;

    auto seen = std::make_shared<Recorder>();
    auto o = options_for("http://example.com/", {"zip"}, 3);
    o.same_site_only = false;
    o.other_sites_depth_limit = 3;
    crawl::Crawler pub(o, url("http://example.com/"), seen);
    // The two numbers are the depth and the count of steps off the start site, both 0 for a start
    // page.
    crawl::PageJob job{url("http://example.com/"), url("http://example.com/"), 0, 0, true};
    // Two private addresses, one a file and one a page, and two public ones. From a public start
    // the private pair is dropped, the zip is reported and the remaining page is queued.
    std::vector<std::string> found{"http://127.0.0.1:8080/a.zip", "http://192.168.0.1/",
                                   "http://example.com/b.zip", "http://cdn.example.net/next.html"};
    pub.on_links(job, job.url, found, 100);
    ASSERT_EQ(seen->files().size(), 1u);
    EXPECT_EQ(seen->files()[0].url, "http://example.com/b.zip");
    ASSERT_EQ(pub.pages().size(), 1u);
    EXPECT_EQ(pub.pages()[0].url.href(), "http://cdn.example.net/next.html");

    // The same links from a private start.
    crawl::Crawler home(options_for("http://192.168.0.2/", {"zip"}, 3), url("http://192.168.0.2/"), seen);
    home.on_links(job, job.url, found, 100);
    // The recorder is shared with the first crawler: one file from before plus a.zip and b.zip
    // from this call.
    EXPECT_EQ(seen->files().size(), 3u);
}

TEST(Crawler, FilesPastTheLimitAreLeftOut) {
    auto seen = std::make_shared<Recorder>();
    auto o = options_for("http://example.com/", {"zip"}, 1);
    // With a size bound set, files whose size is unknown wait in the probe queue and are not
    // reported at once, so the limit can be watched there.
    o.size_filter = true;
    o.min_size = 10;
    crawl::Crawler c(o, url("http://example.com/"), seen);
    crawl::PageJob job{url("http://example.com/"), url("http://example.com/"), 0, 0, true};
    std::vector<std::string> found;
    for (std::size_t i = 0; i < crawl::kFileLimit + 5; ++i)
        found.push_back("http://example.com/" + std::to_string(i) + ".zip");
    c.on_links(job, job.url, found, 10);
    // Files waiting for their size count against the limit too.
    EXPECT_EQ(c.probes().size(), crawl::kFileLimit);
    // The five files too many were not queued, and the flag says that the result is incomplete.
    EXPECT_TRUE(c.files_limited());
    // A file too small to keep gives its place back.
    auto small = std::move(c.probes().front());
    c.probes().pop_front();
    // One byte is below the minimum of 10, so accept drops the file and frees its place.
    small.size = 1;
    c.accept(std::move(small));
    // The size of 50 is already known and within bounds, so the file is reported without a probe
    // and takes the place just freed.
    c.offer_file(url("http://example.com/late.zip"), job.url, 50);
    ASSERT_EQ(seen->files().size(), 1u);
    EXPECT_EQ(seen->files()[0].url, "http://example.com/late.zip");
    // The files still waiting and the one reported fill the limit again, so this one is left out
    // even though its size would fit.
    c.offer_file(url("http://example.com/later.zip"), job.url, 50);
    EXPECT_EQ(seen->files().size(), 1u);
}

TEST(Crawler, StartSiteAndPageRules) {
    auto seen = std::make_shared<Recorder>();
    auto o = options_for("http://www.example.com/", {"pdf"}, 1);
    o.same_site_only = false;
    o.other_sites_depth_limit = 1;
    crawl::Crawler c(o, url("http://www.example.com/"), seen);
    // A leading www is disregarded, and subdomains, other schemes and other ports belong to the
    // site. A host that merely ends in the same letters, without a dot before them, does not, nor
    // does one that has the name at its front.
    EXPECT_TRUE(c.on_start_site(url("http://example.com/")));
    EXPECT_TRUE(c.on_start_site(url("https://cdn.example.com/")));
    EXPECT_TRUE(c.on_start_site(url("http://WWW.EXAMPLE.COM:8080/")));
    EXPECT_FALSE(c.on_start_site(url("http://badexample.com/")));
    EXPECT_FALSE(c.on_start_site(url("http://example.com.evil/")));

    // Offsite pages ignore the depth limit while the other-sites depth allows them.
    crawl::PageJob deep{url("http://example.com/d.html"), url("http://example.com/"), 1, 0, false};
    c.on_links(deep, deep.url,
               {"http://other.org/x.html", "http://example.com/too-deep.html", "http://example.com/a.pdf",
                "http://example.com/a.pdf#again", "http://example.com/img.gif"},
               10);
    // The job is at depth 1, the limit, so too-deep.html is dropped, while x.html goes into the
    // queue at depth 2 because its step off the site is allowed.
    ASSERT_EQ(c.pages().size(), 1u);
    EXPECT_EQ(c.pages()[0].url.href(), "http://other.org/x.html");
    EXPECT_EQ(c.pages()[0].offsite, 1u);
    EXPECT_EQ(c.pages()[0].depth, 2u);
    // a.pdf is reported once despite its second link with a fragment, and the gif is not among the
    // wanted types.
    ASSERT_EQ(seen->files().size(), 1u);

    // From an offsite page, a third site is one step too far; back on the start site the offsite count
    // starts again, but the depth limit applies there.
    crawl::PageJob away{url("http://other.org/x.html"), deep.url, 0, 1, false};
    // Emptied so that the count below covers the next call alone.
    c.pages().clear();
    c.on_links(away, away.url, {"http://third.net/y.html", "http://example.com/back.html"}, 10);
    ASSERT_EQ(c.pages().size(), 1u);
    EXPECT_EQ(c.pages()[0].url.href(), "http://example.com/back.html");
    // Returning to the start site sets the count of steps back to 0, so a later link away could be
    // followed again.
    EXPECT_EQ(c.pages()[0].offsite, 0u);

    // The page budget bounds the queue.
    c.pages().clear();
    c.on_links(away, away.url, {"http://example.com/p1.html", "http://example.com/p2.html"}, 1);
    // The last argument is the page budget: with 1 left, the second address is not queued.
    EXPECT_EQ(c.pages().size(), 1u);
}

// An answer without a content type is taken for a page, but an empty one is not. Case and
// parameters after the type do not matter; the text is not trimmed, so a leading space makes it no
// match.
TEST(Crawler, IsHtml) {
    EXPECT_TRUE(crawl::is_html(std::nullopt));
    EXPECT_FALSE(crawl::is_html(std::string()));
    EXPECT_TRUE(crawl::is_html(std::string("TEXT/HTML; charset=utf-8")));
    EXPECT_TRUE(crawl::is_html(std::string("application/xhtml+xml")));
    EXPECT_FALSE(crawl::is_html(std::string(" text/html")));
    EXPECT_FALSE(crawl::is_html(std::string("application/pdf")));
}

}  // namespace
