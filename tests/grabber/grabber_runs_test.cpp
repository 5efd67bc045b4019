// Grabber runs as the engine keeps them, with the real crawler installed and sites on 127.0.0.1, and the
// project files on disk.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/manager/grabber_runs.hpp"
#include "core/manager/grabber_task.hpp"
#include "grabber/crawl.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/servers/test_hooks.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv;
using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads the file in binary mode, so the byte-for-byte comparisons see exactly what is on disk. A
// file that can't be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The baseline the run tests start from: pages up to one link from the start, the same site only,
// and only pdf links collected. Tests that need more, such as a login or other sites, change the
// returned copy.
GrabberProject project(std::string start) {
    GrabberProject p;
    p.start_url = std::move(start);
    p.depth = 1;
    p.same_site_only = true;
    p.file_types = {"pdf"};
    p.concurrency = 4;
    return p;
}

// ---- project files ----------------------------------------------------------------------------------------

TEST(ProjectFiles, SavedTextByteForByte) {
    jorv::tests::Sandbox dir;
    GrabberProject p;
    p.start_url = "https://example.com/gal\xc3\xa9rie/";
    p.depth = 2;
    p.other_sites_depth = 1;
    p.same_site_only = false;
    // The spaces around b are there on purpose: patterns are saved and loaded without trimming.
    p.include_patterns = {"*a*", " b "};
    p.file_types = {"jpg", "png"};
    p.min_size_kb = 10;
    p.max_pages = 200;
    p.concurrency = 4;
    p.user = "ann";
    // Set so that the test can show it never reaches the disk: the expected text has null for it,
    // and the loaded project has none.
    p.password = "secret";
    p.cookies = "a=1; b=2";
    auto written = grabber_task::save_project((dir.path() / "site").string(), p);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, (dir.path() / "site.jorvgrab").string());
    // Key order, the two-space indent, the empty list on one line and the missing newline at the
    // end are all part of the comparison. A new project field needs a line here too.
    const std::string expected = R"({
  "format": "jorv-grabber-project",
  "version": 1,
  "startUrl": "https://example.com/galérie/",
  "depth": 2,
  "otherSitesDepth": 1,
  "sameSiteOnly": false,
  "includePatterns": [
    "*a*",
    " b "
  ],
  "excludePatterns": [],
  "fileTypes": [
    "jpg",
    "png"
  ],
  "minSizeKb": 10,
  "maxSizeKb": 0,
  "maxPages": 200,
  "concurrency": 4,
  "user": "ann",
  "password": null,
  "cookies": "a=1; b=2"
})";
    EXPECT_EQ(read_all(*written), expected);
    // The cookies are for the user's eyes only.
    auto mode = [](const std::string& path) { return fs::status(path).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(*written), fs::perms::owner_read | fs::perms::owner_write);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto back = grabber_task::load_project(*written);
    ASSERT_TRUE(back.has_value()) << back.error();
    // A round trip gives back everything but the password, so that is cleared before the two are
    // compared.
    auto without_password = p;
    without_password.password.reset();
    EXPECT_EQ(*back, without_password);

    // A name with an extension keeps it, and saving again replaces the file.
    auto json = grabber_task::save_project((dir.path() / "site.json").string(), GrabberProject{});
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, (dir.path() / "site.json").string());
    // Opens the file to the group and others first, so the mode check below shows that saving over
    // a file narrows its permissions again and doesn't inherit the old ones.
    fs::permissions(*json, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    ASSERT_TRUE(grabber_task::save_project(*json, p).has_value());
    // The file held a default project a moment ago. An exact match means that nothing of the older
    // text is left.
    EXPECT_EQ(read_all(*json), expected);
    EXPECT_EQ(mode(*json), fs::perms::owner_read | fs::perms::owner_write);
    // A leading dot starts a hidden name and not an extension, so the suffix is still added.
    EXPECT_EQ(grabber_task::save_project((dir.path() / ".hidden").string(), p).value(),
              (dir.path() / ".hidden.jorvgrab").string());

    // The folder doesn't exist, and saving doesn't create it: the caller gets the system's error
    // with the full path in front.
    auto nowhere = (dir.path() / "missing" / "x.jorvgrab").string();
    EXPECT_EQ(grabber_task::save_project(nowhere, p).error(),
              "cannot write " + nowhere + ": No such file or directory (os error 2)");
}

TEST(ProjectFiles, LoadRefusals) {
    jorv::tests::Sandbox dir;
    struct Case {
        const char* name;
        const char* body;
        std::string says;  // after the path; empty: loads
    };
    // Unknown keys are ignored, and so is a format that isn't a string, as the case with 7 loads.
    // A format string naming another tool is refused, and so is a start page that is absent or not
    // a string. A wrong type in another field is reported with the parser's own words.
    const Case cases[] = {
        {"other.json", R"({"startUrl":"https://a.example/","depth":3,"unknown":[1,2]})", ""},
        {"foreign.jorvgrab", R"({"format":"some-other-tool","startUrl":"https://a/"})",
         " is a \"some-other-tool\" file, not a grabber project"},
        {"number-format.jorvgrab", R"({"format":7,"startUrl":"https://a/"})", ""},
        {"array.jorvgrab", R"([1,2])", " is not a grabber project (no start page)"},
        {"nostart.jorvgrab", R"({"format":"jorv-grabber-project","depth":1})",
         " is not a grabber project (no start page)"},
        {"numstart.jorvgrab", R"({"startUrl":5})", " is not a grabber project (no start page)"},
        {"wrongtype.jorvgrab", R"({"startUrl":"https://a/","depth":"deep"})",
         " is not a grabber project: invalid type: string \"deep\", expected u32"},
        {"broken.jorvgrab", "{\n  \"startUrl\": \"https://a/\",\n  oops\n}", " is not a grabber project: "},
    };
    for (const auto& c : cases) {
        auto path = (dir.path() / c.name).string();
        dir.write(c.name, c.body);
        auto r = grabber_task::load_project(path);
        if (c.says.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.name;
        // Only the beginning is compared, because the broken file's case gives just the fixed part
        // of the message; what the parser adds after it is checked further down.
        EXPECT_TRUE(r.error().starts_with(path + c.says)) << r.error();
    }
    // The file gives only a start page and a depth, so this also shows that the other fields may
    // be left out.
    auto loaded = grabber_task::load_project((dir.path() / "other.json").string());
    EXPECT_EQ(loaded->depth, 3u);
    EXPECT_FALSE(loaded->password.has_value());
    // The parser's error names the place.
    auto broken = grabber_task::load_project((dir.path() / "broken.jorvgrab").string()).error();
    // The stray word is on the third line of that body, counting the opening brace as the first.
    EXPECT_NE(broken.find("line 3"), std::string::npos) << broken;

    auto missing = (dir.path() / "gone.jorvgrab").string();
    EXPECT_EQ(grabber_task::load_project(missing).error(),
              missing + " is not a grabber project: No such file or directory (os error 2)");
}

// ---- runs -------------------------------------------------------------------------------------------------

class GrabberRunsTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the event log and the manager go before the web
    // server and the folders they work with. Keep the environment and the site declared first.
    ManagerEnv env;
    jorv::tests::Sandbox site;
    std::unique_ptr<testservers::Nginx> web;
    std::optional<Manager> manager;
    std::optional<EventLog> events;

    void SetUp() override {
        // The types block decides the content type by extension: html files go out as text/html
        // and pdf files as application/pdf. The test with a pdf as its start page depends on that.
        web = std::make_unique<testservers::Nginx>(testservers::Nginx::Options{
            .root = site.path(), .server_extra = "types { text/html html; application/pdf pdf; }"});
        // The links form a small chain: the index leads to a.pdf and p.html, and p.html to b.pdf.
        // At depth 1 a run from the index explores two pages and finds two files, and one from
        // p.html explores one page and finds one file.
        site.write("index.html", R"(<a href="a.pdf">a</a><a href="p.html">p</a>)");
        site.write("p.html", R"(<a href="b.pdf">b</a>)");
        site.write("a.pdf", "%PDF a");
        site.write("b.pdf", "%PDF b");
        env.seed_settings(env.settings());
        start(true);
    }
    void TearDown() override {
        events.reset();
        // The manager is empty here if creating it failed, because the assertion in start returns
        // before it is stored.
        if (manager) manager->close();
    }
    // Also used to restart within a test; the caller then closes and drops the old manager and its
    // event log first. The assertion leaves only this function, so a test goes on after a failure
    // here.
    void start(bool with_crawler) {
        auto o = env.options();
        if (with_crawler) o.grabber_crawl = std::make_shared<grabber::crawl::Crawl>();
        auto m = Manager::create(std::move(o));
        ASSERT_TRUE(m.has_value());
        manager.emplace(std::move(*m));
        events.emplace(manager->take_events());
    }
    Inner& inner() { return *manager->inner(); }
    // Polls until the run is done and returns the snapshot that said so. If the time runs out, it
    // records a failure and returns the last state seen, or an empty one for an unknown run, so
    // callers can read the result without a check of their own.
    GrabberState finished(std::uint64_t id) {
        std::optional<GrabberState> s;
        EXPECT_TRUE(eventually([&] {
            s = inner().grabber_runs().state(id);
            return s && s->done;
        }));
        return s.value_or(GrabberState{});
    }
    // Joins level and message with a space, as in "error Grabber: ...", for the toasts that have
    // come so far. Events arrive separately from the run's state, so a test that expects a toast
    // waits for it before calling this.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (const auto& t : events->all<CoreEvent::Toast>()) out.push_back(t.level + " " + t.message);
        return out;
    }
};

TEST_F(GrabberRunsTest, StartRefusals) {
    // The two messages tell apart text that isn't an address at all, the empty string included,
    // and a proper address with another scheme, such as mailto.
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://127.0.0.1/x", "the start page must be an http:// or https:// address"},
        {"not an address", "enter a valid start address (http:// or https://)"},
        {"", "enter a valid start address (http:// or https://)"},
        {"mailto:a@b.c", "the start page must be an http:// or https:// address"},
    };
    for (const auto& [start, says] : cases) {
        auto r = inner().grabber_start(project(start));
        ASSERT_FALSE(r.has_value()) << start;
        EXPECT_EQ(r.error().text, says);
    }
    // A refused start must leave no run behind that could be asked for by number.
    EXPECT_FALSE(inner().grabber_runs().state(1).has_value());
    EXPECT_FALSE(inner().grabber_runs().state(12345).has_value());
}

TEST_F(GrabberRunsTest, ARunCollectsAndEndsWithAFinalEvent) {
    // The spaces around the address are dropped before it is used; otherwise this start would be
    // refused or the addresses found would not match.
    auto id = inner().grabber_start(project("  " + web->url("/index.html") + "  "));
    ASSERT_TRUE(id.has_value()) << id.error();
    auto s = finished(*id);
    EXPECT_EQ(s.id, *id);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.pages_explored, 2u);
    EXPECT_EQ(s.pages_queued, 0u);
    EXPECT_FALSE(s.current_url.has_value());
    ASSERT_EQ(s.files.size(), 2u);
    // Files stand in the order they were found: a.pdf from the start page first, then b.pdf, which
    // carries the page it was linked from and not the start page.
    EXPECT_EQ(s.files[0].url, web->url("/a.pdf"));
    EXPECT_EQ(s.files[1].page_url, web->url("/p.html"));
    // The state can say done before the event has reached the log, so the event is waited for and
    // not just looked up.
    EXPECT_TRUE(events->wait([&](const std::vector<CoreEvent>& es) {
        for (const auto& e : es)
            if (auto* g = e.get<CoreEvent::GrabberChanged>(); g && g->id == *id) return true;
        return false;
    }));
    EXPECT_TRUE(toasts().empty());
}

// Two pages that link more files than a run keeps: it holds the first ones and says it left out the rest.
TEST_F(GrabberRunsTest, ARunKeepsABoundedNumberOfFiles) {
    auto links = [](const char* prefix, std::size_t n) {
        std::string page;
        for (std::size_t i = 0; i < n; ++i)
            page += "<a href=\"" + std::string(prefix) + std::to_string(i) + ".pdf\">f</a>\n";
        return page;
    };
    // Each page alone stays under the limit, and the two together go over it. With a limit of
    // 1000, half would be 510 and the pages would link 1020 files.
    const std::size_t half = grabber::crawl::kFileLimit / 2 + 10;
    site.write("many.html", links("a", half) + "<a href=\"more.html\">more</a>");
    site.write("more.html", links("b", half));
    // A run well under the limit comes first, to show that the flag isn't simply always set.
    auto few = finished(*inner().grabber_start(project(web->url("/index.html"))));
    EXPECT_FALSE(few.files_limited);

    auto id = inner().grabber_start(project(web->url("/many.html")));
    ASSERT_TRUE(id.has_value());
    auto s = finished(*id);
    EXPECT_EQ(s.pages_explored, 2u);
    ASSERT_EQ(s.files.size(), grabber::crawl::kFileLimit);
    EXPECT_EQ(s.files.front().url, web->url("/a0.pdf"));
    // The first page's files are all kept, so the second fills what is left. With a limit of 1000
    // that is 1000 - 510 = 490 files, and the last one is b489 because the names count from 0.
    EXPECT_EQ(s.files.back().url,
              web->url("/b" + std::to_string(grabber::crawl::kFileLimit - half - 1) + ".pdf"));
    EXPECT_TRUE(s.files_limited);
    // Reaching the limit is told by the flag alone; the user gets no error message for it.
    EXPECT_TRUE(toasts().empty());
}

// A run whose second page is slow sends its files over several change notices: each notice names only the
// files found since the one before, and the notices together hold every file once.
TEST_F(GrabberRunsTest, EachChangeNoticeCarriesOnlyTheFilesFoundSinceTheLast) {
    // The links begin with a slash because the second page lives under /slow/. Relative ones would
    // resolve into that folder, and the address checked at the end would not match.
    auto links = [](const char* prefix, std::size_t n) {
        std::string page;
        for (std::size_t i = 0; i < n; ++i)
            page += "<a href=\"/" + std::string(prefix) + std::to_string(i) + ".pdf\">f</a>\n";
        return page;
    };
    site.write("first.html", links("a", 300) + "<a href=\"/slow/second.html\">next</a>");
    // The padding makes the page about 600 kB. At the 200 kB a second set below it takes about
    // three seconds to arrive, which leaves time for a notice about the first page's files.
    site.write("slow/second.html", links("b", 300) + "<!--" + std::string(600'000, ' ') + "-->");
    testservers::Nginx slow({.root = site.path(),
                             .server_extra = "types { text/html html; application/pdf pdf; }"
                                             " location /slow/ { limit_rate 200k; }"});
    auto id = inner().grabber_start(project(slow.url("/first.html")));
    ASSERT_TRUE(id.has_value());
    auto total = finished(*id).files.size();
    ASSERT_EQ(total, 600u);
    std::vector<CoreEvent::GrabberChanged> notices;
    // The condition sees the whole log each time it runs, so the list is built afresh; without the
    // clear, earlier notices would be in it twice. The wait ends when the latest notice reaches
    // the last file.
    ASSERT_TRUE(events->wait([&](const std::vector<CoreEvent>& es) {
        notices.clear();
        for (const auto& e : es)
            if (auto* g = e.get<CoreEvent::GrabberChanged>(); g && g->id == *id) notices.push_back(*g);
        return !notices.empty() && notices.back().to == total;
    }));
    // The ranges must join without gap or overlap, as in 0 to 300 and then 300 to 600: each begins
    // where the one before ended, with the end not included.
    std::uint64_t next = 0;
    std::size_t with_files = 0;
    for (const auto& n : notices) {
        EXPECT_EQ(n.from, next);
        EXPECT_GE(n.to, n.from);
        auto change = inner().grabber_runs().changes(*id, {.from = n.from, .to = n.to});
        ASSERT_TRUE(change);
        EXPECT_EQ(change->files_from, n.from);
        EXPECT_EQ(change->files.size(), n.to - n.from);
        // The run is over by now, so the total is the final 600 even when an early range is asked
        // for.
        EXPECT_EQ(change->files_total, total);
        // A notice may carry no new files, with both ends equal, so only those that do are
        // counted.
        if (n.to > n.from) ++with_files;
        next = n.to;
    }
    // The first page's files went out while the second was coming.
    EXPECT_GE(with_files, 2u);
    // Positions count from 0: a0 to a299 take 0 to 299, and b0 to b299 take 300 to 599. Without an
    // end the range runs to the last file.
    EXPECT_EQ(inner().grabber_runs().changes(*id, {.from = 599})->files.at(0).url, slow.url("/b299.pdf"));
    // A start past the end is not an error; it gives a change with no files.
    EXPECT_TRUE(inner().grabber_runs().changes(*id, {.from = 5000})->files.empty());
}

// Pages of long addresses: the run holds files up to a bound on their bytes, well before the count's, and
// says it left out the rest.
TEST_F(GrabberRunsTest, ARunKeepsABoundedAmountOfAddresses) {
    const std::string tail(2000, 'x');
    auto links = [&](char prefix, std::size_t n) {
        std::string page;
        for (std::size_t i = 0; i < n; ++i)
            page += "<a href=\"/" + std::string(1, prefix) + std::to_string(i) + tail + ".pdf\">f</a>\n";
        return page;
    };
    // Both further pages are linked from the first one, so all three are within depth 1.
    site.write("long.html", links('a', 3400) + "<a href=\"long2.html\">2</a><a href=\"long3.html\">3</a>");
    site.write("long2.html", links('b', 3400));
    site.write("long3.html", links('c', 3400));
    auto s = finished(*inner().grabber_start(project(web->url("/long.html"))));
    EXPECT_EQ(s.pages_explored, 3u);
    EXPECT_TRUE(s.files_limited);
    std::size_t bytes = 0;
    // The bound covers the file's address and that of its page, so both are added up.
    for (const auto& f : s.files) bytes += f.url.size() + f.page_url.size();
    EXPECT_LE(bytes, grabber::crawl::kFileBytes);
    // One more file costs a little over 2000 bytes here, so a run that stops at the first one that
    // doesn't fit ends well within 4096 bytes of the bound. A larger gap would mean that something
    // else stopped it.
    EXPECT_GT(bytes, grabber::crawl::kFileBytes - 4096);
    EXPECT_LT(s.files.size(), 3u * 3400);
}

// A project's login and cookie go up front to the start page's origin only: not to another port of the same
// host, and never from its https pages to plain http.
TEST_F(GrabberRunsTest, TheLoginAndCookieStayOnTheStartOrigin) {
    jorv::tests::Sandbox tls_site;
    // The authority's files lie beside the www folder and not in it, so the server doesn't serve
    // them.
    testservers::TestCa ca(tls_site.path() / "ca");
    testservers::FaultServer other;
    other.route("/away.html", {.content = R"(<a href="c.pdf">c</a>)", .content_type = "text/html"});
    other.route("/b.pdf", {.content = "%PDF b"});
    other.route("/c.pdf", {.content = "%PDF c"});
    // The index links a file of its own, a file on the other server and a page there that links a
    // third file. So the other server is asked both for files and for a page.
    tls_site.write("www/index.html", R"(<a href="a.pdf">a</a><a href=")" + other.url("/b.pdf") +
                                         R"(">b</a><a href=")" + other.url("/away.html") + R"(">away</a>)");
    tls_site.write("www/a.pdf", "%PDF a");
    // The start origin answers only a request that carries both, so the run shows they were sent there.
    testservers::Nginx tls({.root = tls_site.path() / "www",
                            .https = true,
                            .ca = &ca,
                            .server_extra =
                                "types { text/html html; application/pdf pdf; }\n"
                                "    if ($http_authorization != \"Basic YW5uOnB3\") { return 401; }\n"
                                "    if ($http_cookie != \"session=s3cret\") { return 403; }\n"});
    // Must come before the run starts, or the manager's clients would refuse the test server's
    // certificate.
    http::TestHooks::trust_ca(inner().clients(), ca.ca_cert());

    auto p = project(tls.url("/index.html"));
    // Without these two settings the run would stay on the start site, and away.html would never
    // be asked for.
    p.same_site_only = false;
    p.other_sites_depth = 1;
    // The login and cookie have to agree with the two checks in the server's configuration; if
    // only one side is changed, it answers 401 or 403 and the run finds nothing.
    p.user = "ann";
    p.password = "pw";
    p.cookies = "session=s3cret";
    auto id = inner().grabber_start(p);
    ASSERT_TRUE(id.has_value()) << id.error();
    auto s = finished(*id);
    std::vector<std::string> found;
    for (const auto& f : s.files) found.push_back(f.url);
    // Sorted because the order in which the two servers' files are found isn't what is tested. The
    // http addresses come before the https one, as a colon sorts before an s.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{other.url("/b.pdf"), other.url("/c.pdf"), tls.url("/a.pdf")}));
    // Makes sure the other server was asked at all; with no requests the loop below would pass
    // without checking anything.
    ASSERT_FALSE(other.requests("/away.html").empty());
    for (const auto& req : other.requests()) {
        EXPECT_FALSE(req.header("Authorization").has_value()) << req.method << " " << req.target;
        EXPECT_FALSE(req.header("Cookie").has_value()) << req.method << " " << req.target;
    }
}

TEST_F(GrabberRunsTest, AStartPageThatIsNotHtmlFailsWithAToast) {
    auto id = inner().grabber_start(project(web->url("/a.pdf")));
    ASSERT_TRUE(id.has_value());
    auto s = finished(*id);
    // One error for the page and one for the failed run.
    EXPECT_EQ(s.errors, 2u);
    EXPECT_TRUE(events->wait([](const std::vector<CoreEvent>& es) {
        return std::any_of(es.begin(), es.end(), [](const CoreEvent& e) { return e.is<CoreEvent::Toast>(); });
    }));
    EXPECT_EQ(toasts(),
              (std::vector<std::string>{"error Grabber: HTTP error: the start URL is not an HTML page"}));

    // A start page that the server doesn't have ends the run in the same way, with the same two
    // errors, and not as a refused start.
    auto missing = inner().grabber_start(project(web->url("/missing.html")));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(finished(*missing).errors, 2u);
}

TEST_F(GrabberRunsTest, StopAndStopAll) {
    testservers::FaultServer slow;
    // The start page comes at once and its two links stall, so both runs are still busy when they
    // are stopped.
    slow.route(
        "/", {.content = R"(<a href="/s1.html">1</a><a href="/s2.html">2</a>)", .content_type = "text/html"});
    for (const char* p : {"/s1.html", "/s2.html"})
        slow.route(p, {.content = std::string(50000, 'x'), .content_type = "text/html", .stall_after = 5});
    auto one = inner().grabber_start(project(slow.url("/")));
    auto two = inner().grabber_start(project(slow.url("/")));
    ASSERT_TRUE(one && two);
    // Waits for two requests, one for each run, so that both are past the start page and waiting
    // on a stalled one before the first stop.
    EXPECT_TRUE(eventually([&] { return slow.requests("/s2.html").size() >= 2; }));
    EXPECT_TRUE(inner().grabber_runs().state(*one)->running);

    inner().grabber_runs().stop(*one);
    // A stopped run still ends as done, so waiting for it works as for any other.
    auto s = finished(*one);
    EXPECT_FALSE(s.running);
    // Both runs have the same start page, but a stop goes by number and leaves the other one
    // going.
    EXPECT_TRUE(inner().grabber_runs().state(*two)->running);

    inner().grabber_runs().stop_all();
    EXPECT_TRUE(finished(*two).done);
    // Stops of ended or unknown runs do nothing.
    inner().grabber_runs().stop(*one);
    inner().grabber_runs().stop(999);
    // Events come in the order they were sent: once a change made after the stops has come, so has any toast.
    auto changes = events->all<CoreEvent::SettingsChanged>().size();
    ASSERT_TRUE(inner().patch_settings({{"ui", {{"grabberTest", 1}}}}));
    // Waits for one more settings event than was counted before the patch, so an earlier one can't
    // be taken for it.
    ASSERT_TRUE(events->wait_count<CoreEvent::SettingsChanged>(changes + 1));
    EXPECT_TRUE(toasts().empty());
}

TEST_F(GrabberRunsTest, TheUpkeepKeepsTheFiveNewestRuns) {
    std::vector<std::uint64_t> ids;
    // Each run finishes before the next begins, so there is no doubt which of the six is the
    // oldest.
    for (int i = 0; i < 6; ++i) {
        auto id = inner().grabber_start(project(web->url("/index.html")));
        ASSERT_TRUE(id.has_value());
        ids.push_back(*id);
        finished(*id);
    }
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
    // Forgetting happens in the background some time after a run ends, so it is waited for.
    EXPECT_TRUE(eventually([&] { return !inner().grabber_runs().state(ids[0]).has_value(); }, 5s));
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_TRUE(inner().grabber_runs().state(ids[i]).has_value());
}

// Only the newest finished run keeps its files in memory; an older one reads them back from its file in the
// data folder, which goes when the upkeep forgets the run and when the program starts again.
TEST_F(GrabberRunsTest, OlderFinishedRunsKeepTheirFilesOnDisk) {
    auto folder = env.data / "grabber";
    auto first = inner().grabber_start(project(web->url("/index.html")));
    ASSERT_TRUE(first);
    // Kept as the reference: what is read back from disk later must equal what memory gave.
    auto before = finished(*first);
    ASSERT_EQ(before.files.size(), 2u);
    auto second = inner().grabber_start(project(web->url("/p.html")));
    ASSERT_TRUE(second);
    ASSERT_EQ(finished(*second).files.size(), 1u);
    auto spilled = folder / (std::to_string(*first) + ".json");
    // The file is written after the second run shows as done, so it may not be there at once.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(spilled); }));
    EXPECT_FALSE(std::filesystem::exists(folder / (std::to_string(*second) + ".json")));
    EXPECT_EQ(std::filesystem::status(spilled).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The caller asks in the same way as before and can't tell that the files now come from disk.
    auto again = inner().grabber_runs().state(*first);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->files.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(again->files[i].url, before.files[i].url);
        EXPECT_EQ(again->files[i].file_name, before.files[i].file_name);
        EXPECT_EQ(again->files[i].ext, before.files[i].ext);
        EXPECT_EQ(again->files[i].size, before.files[i].size);
        EXPECT_EQ(again->files[i].page_url, before.files[i].page_url);
    }
    EXPECT_EQ(again->pages_explored, before.pages_explored);
    // Reading from a position works on the spilled file too: starting at 1 skips the first of the
    // two files.
    auto rest = inner().grabber_runs().changes(*first, {.from = 1});
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->files.size(), 1u);
    EXPECT_EQ(rest->files[0].url, before.files[1].url);

    // With these five there have been seven runs, so the first two are no longer among the five
    // newest.
    for (int i = 0; i < 5; ++i) finished(*inner().grabber_start(project(web->url("/p.html"))));
    EXPECT_TRUE(eventually([&] { return !inner().grabber_runs().state(*first).has_value(); }, 5s));
    EXPECT_FALSE(std::filesystem::exists(spilled));

    // A new start forgets every run, and their files with them.
    ASSERT_FALSE(std::filesystem::is_empty(folder));
    // The old manager is closed and gone before a new one opens the same data folder.
    manager->close();
    events.reset();
    manager.reset();
    start(true);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// A page of many short links and some long ones, and the files a run of it found, in order.
std::vector<std::string> urls_of(const std::vector<FoundFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.url);
    return out;
}

// The short links come first, and each long address has over 3000 characters, so a page of results
// can fill up by count in the first part and by bytes in the second.
std::string many_links(std::size_t short_ones, std::size_t long_ones) {
    std::string page;
    for (std::size_t i = 0; i < short_ones; ++i)
        page += "<a href=\"/d/f" + std::to_string(i) + ".pdf\">f</a>\n";
    const std::string tail(3000, 'x');
    for (std::size_t i = 0; i < long_ones; ++i)
        page += "<a href=\"/l/" + std::to_string(i) + tail + ".pdf\">l</a>\n";
    return page;
}

// A finished run keeps its files as their text and where each begins; once a newer run ends, only the
// latter: a capped run's memory goes back when it is spilled, not just its file.
TEST_F(GrabberRunsTest, AFinishedRunKeepsItsFilesCompactAndASpilledOneAlmostNothing) {
    constexpr std::size_t kFiles = 20'000;
    site.write("many.html", many_links(kFiles, 0));
    auto id = *inner().grabber_start(project(web->url("/many.html")));
    auto s = finished(id);
    ASSERT_EQ(s.files.size(), kFiles);
    // Adds up to the size of the files as one JSON array: a byte for each file's separator, plus
    // one more for the brackets. Two files of 10 bytes give 1 + 11 + 11 = 23, the same as two
    // brackets, one comma and 20 bytes.
    std::size_t text = 1;
    for (const auto& f : s.files) text += common::json::write(f).size() + 1;
    // One 64-bit position for each file, 160,000 bytes for the 20,000 here.
    const std::size_t index = kFiles * sizeof(std::uint64_t);
    EXPECT_TRUE(eventually([&] {
        return inner().grabber_runs().held_bytes(id).value_or(SIZE_MAX) <= text + index;
    })) << *inner().grabber_runs().held_bytes(id)
        << " bytes held for " << text << " bytes of text";

    finished(*inner().grabber_start(project(web->url("/p.html"))));
    // With the text on disk only the positions may stay, with 64 bytes to spare. An unknown run
    // counts as the largest size, so a forgotten run can't pass as a small one.
    EXPECT_TRUE(eventually([&] {
        return inner().grabber_runs().held_bytes(id).value_or(SIZE_MAX) <= index + 64;
    })) << *inner().grabber_runs().held_bytes(id)
        << " bytes held once spilled";
    auto again = inner().grabber_runs().state(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(urls_of(again->files), urls_of(s.files));
    EXPECT_EQ(again->files_total, kFiles);
}

// What a window or a tool is sent of a run is a page: no more files than a page holds, and no more of their
// text than its bytes, however many were asked for; read on from where each ends, the pages hold every file
// once, from memory and from the spilled file alike.
TEST_F(GrabberRunsTest, ARunIsReadAPageAtATime) {
    site.write("many.html", many_links(2500, 300));
    auto id = *inner().grabber_start(project(web->url("/many.html")));
    const auto all = urls_of(finished(id).files);
    ASSERT_EQ(all.size(), 2800u);
    // Reads the run from the start with one limit and returns the addresses with the number of
    // pages that held files. The cap of 10,000 rounds ends the loop if an empty page never comes.
    auto read_pages = [&](std::optional<std::uint64_t> limit) {
        std::vector<std::string> got;
        std::size_t pages = 0;
        for (std::uint64_t from = 0; pages < 10'000; ++pages) {
            auto c = inner().grabber_runs().changes(id, GrabberPage::capped(from, limit));
            EXPECT_TRUE(c);
            if (!c || c->files.empty()) break;
            EXPECT_EQ(c->files_from, from);
            EXPECT_EQ(c->files_total, all.size());
            // A limit can only make a page smaller: a million is cut down to the page's own
            // maximum.
            EXPECT_LE(c->files.size(), std::min(limit.value_or(GrabberPage::kFiles), GrabberPage::kFiles));
            std::size_t bytes = 0;
            for (const auto& f : c->files) bytes += common::json::write(f).size() + 1;
            // The sum counts a separator after the last file as well, so one byte over the page's
            // bound is let pass.
            EXPECT_LE(bytes, GrabberPage::kBytes + 1);
            for (const auto& f : c->files) got.push_back(f.url);
            // Moves on by what came and not by what was asked for, because a page can end early on
            // its bytes; adding the limit would skip files.
            from += c->files.size();
        }
        return std::pair{got, pages};
    };
    for (std::optional<std::uint64_t> limit :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{7},
          std::optional<std::uint64_t>{1'000'000}}) {
        // With a limit of 7 the 2800 files need at least 400 pages.
        auto [got, pages] = read_pages(limit);
        EXPECT_EQ(got, all) << limit.value_or(0);
        // The long addresses take pages of their own: their text is a megabyte and more.
        EXPECT_GE(pages, limit == 7u ? 400u : 5u) << limit.value_or(0);
    }
    // Position 2790 leaves the last ten files, while the total still counts the whole run.
    auto state = inner().grabber_runs().state(id, GrabberPage::capped(2790, std::nullopt));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->files.size(), 10u);
    EXPECT_EQ(state->files_total, 2800u);
    EXPECT_EQ(state->files.front().url, all[2790]);

    // A newer run has to finish before the first one's files go to disk; then the same pages are
    // read from there.
    finished(*inner().grabber_start(project(web->url("/p.html"))));
    EXPECT_TRUE(eventually(
        [&] { return std::filesystem::exists(env.data / "grabber" / (std::to_string(id) + ".json")); }));
    EXPECT_EQ(read_pages(std::nullopt).first, all);
}

TEST_F(GrabberRunsTest, WithoutACrawlerNothingStarts) {
    // The setup has already started a manager with a crawler, so it is replaced by one without.
    manager->close();
    events.reset();
    manager.reset();
    start(false);
    auto r = inner().grabber_start(project(web->url("/index.html")));
    ASSERT_FALSE(r.has_value());
    // The start itself is refused with a message; no run is made that then fails.
    EXPECT_EQ(r.error().text, "the site grabber is not available in this program");
}

}  // namespace
