// The adding plan as tables: where an add puts a file, under which name, with how many connections.
#include <algorithm>

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "core/adds/plan.hpp"
#include "core/util.hpp"

namespace {

using namespace jorv::core;

// Gives each test its own copy of a common start: downloads in /dl, category folders switched on,
// the default categories with folders below /dl (such as /dl/Compressed) and 8 connections. It
// returns by value, so a test can change one field without touching another test. The expected
// folders in the tables rest on these values.
Settings base_settings() {
    Settings s;
    s.default_save_dir = "/dl";
    s.use_category_folders = true;
    s.categories = settings::default_categories("/dl", true);
    s.max_connections = 8;
    return s;
}

// Builds a request that asks for nothing but an address; whatever a test does not set afterwards
// stays at its default. The tests hand req.url to adds::plan a second time, as the separate
// address argument.
AddRequest asking(std::string url) {
    AddRequest r;
    r.url = std::move(url);
    return r;
}

TEST(AddPlan, Folders) {
    struct Case {
        const char* what;
        bool category_folders;
        std::optional<std::string> save_dir;
        std::string category_folder;  // the compressed category's own folder
        std::string default_dir;
        std::string folder;
    };
    // The last resort depends on the machine and user running the test, so the expected text is
    // computed here instead of written into the table. It goes through utf8::lossy because the
    // plan's folder is compared as a string, not as a path.
    const std::string downloads = jorv::common::utf8::lossy(util::downloads_dir().native());
    // The rows step down one ladder: an asked folder that is not blank, then the category's folder
    // if the switch is on, then the download folder, then the system's downloads folder. An empty
    // string at a step means the step is passed over. With the switch off and no default_dir,
    // "/dl/Compressed" is still ignored and the result is downloads.
    const Case cases[] = {
        {"the category's folder", true, std::nullopt, "/dl/Compressed", "/dl", "/dl/Compressed"},
        {"switch off: the download folder", false, std::nullopt, "/dl/Compressed", "/dl", "/dl"},
        {"switch off: an asked folder still wins", false, "/asked", "/dl/Compressed", "/dl", "/asked"},
        {"switch on: an asked folder wins", true, "/asked", "/dl/Compressed", "/dl", "/asked"},
        {"a blank asked folder asks nothing", false, " \t", "/dl/Compressed", "/dl", "/dl"},
        {"a category without a folder", true, std::nullopt, "", "/dl", "/dl"},
        {"no folder anywhere", true, std::nullopt, "", "", downloads},
        {"switch off, no download folder", false, std::nullopt, "/dl/Compressed", "", downloads},
    };
    for (const auto& c : cases) {
        auto s = base_settings();
        s.use_category_folders = c.category_folders;
        s.default_save_dir = c.default_dir;
        // Only the compressed category's folder is replaced, because the .zip address below leads
        // to that category in every row.
        for (auto& cat : s.categories) {
            if (cat.id == "compressed") cat.save_dir = c.category_folder;
        }
        auto req = asking("https://example.com/files/a.zip");
        req.save_dir = c.save_dir;
        auto p = adds::plan(req, req.url, s);
        EXPECT_EQ(p.category, "compressed") << c.what;
        EXPECT_EQ(p.folder, c.folder) << c.what;
        // No row sets remember_dir, so even the rows with "/asked" must leave the settings alone.
        EXPECT_FALSE(p.remembered) << c.what;
    }
}

TEST(AddPlan, RememberedFolder) {
    auto s = base_settings();
    auto req = asking("https://example.com/a.zip");
    req.remember_dir = true;
    req.save_dir = "/elsewhere";
    auto p = adds::plan(req, req.url, s);
    // A fatal check, since the lines below dereference the optional. When filled, it holds a whole
    // Settings value with the new folder in it, while s itself stays as it was.
    ASSERT_TRUE(p.remembered);
    auto compressed = std::find_if(p.remembered->categories.begin(), p.remembered->categories.end(),
                                   [](const Category& c) { return c.id == "compressed"; });
    EXPECT_EQ(compressed->save_dir, "/elsewhere");
    // Only that category changes.
    auto untouched = *p.remembered;
    // Undoes the one expected change on a copy, so that comparing whole Settings values then shows
    // that no other field or category moved.
    for (auto& c : untouched.categories) {
        if (c.id == "compressed") c.save_dir = "/dl/Compressed";
    }
    EXPECT_EQ(untouched, s);

    // The folder the category already has changes nothing; neither does a request that does not ask.
    req.save_dir = "/dl/Compressed";
    // The asked folder equals the one the category already has, so there is nothing to store and
    // the optional stays empty, although remember_dir is still true.
    EXPECT_FALSE(adds::plan(req, req.url, s).remembered);
    req.save_dir = "/elsewhere";
    req.remember_dir = false;
    EXPECT_FALSE(adds::plan(req, req.url, s).remembered);
}

TEST(AddPlan, Categories) {
    auto s = base_settings();
    // Adds a category that is picked by site and not by extension. The .pdf rows below would land
    // in "documents" on their extension alone, so getting "site-cat" shows that a matching site
    // goes before the extension.
    Category site;
    site.id = "site-cat";
    site.name = "Site";
    site.save_dir = "/dl/Site";
    site.sites = {"pages.example.org"};
    s.categories.push_back(site);
    struct Case {
        const char* what;
        std::string url;
        std::optional<std::string> category, page_url, referer;
        std::string expected;
    };
    // The order the rows pin down is a known named category, then a site match on the page or the
    // referrer, then the extension, and "general" when nothing matches. An unknown name such as
    // "nope" falls through to the next step instead of failing or being kept.
    const Case cases[] = {
        {"by extension", "https://example.com/a.pdf", {}, {}, {}, "documents"},
        {"no known extension", "https://example.com/a.qqq", {}, {}, {}, "general"},
        {"named category wins", "https://example.com/a.pdf", "music", {}, {}, "music"},
        {"unknown named category is ignored", "https://example.com/a.pdf", "nope", {}, {}, "documents"},
        {"the page's site", "https://example.com/a.pdf", {}, "https://pages.example.org/x", {}, "site-cat"},
        {"the referrer's site",
         "https://example.com/a.pdf",
         {},
         {},
         "https://pages.example.org/",
         "site-cat"},
    };
    for (const auto& c : cases) {
        auto req = asking(c.url);
        req.category = c.category;
        req.page_url = c.page_url;
        req.referer = c.referer;
        auto p = adds::plan(req, req.url, s);
        EXPECT_EQ(p.category, c.expected) << c.what;
    }
    // A probe's final address counts as well.
    auto req = asking("https://example.com/get?id=1");
    // Neither the request's host nor the extension .qqq leads to a category, so only the host of
    // the final address, pages.example.org, can produce "site-cat" here.
    adds::Probed probed{"a.qqq", "https://pages.example.org/a.qqq", Kind::Http, false, std::nullopt};
    EXPECT_EQ(adds::plan(req, req.url, s, &probed).category, "site-cat");
    // The folder follows the category found through the probe, so both must come from the same
    // decision.
    EXPECT_EQ(adds::plan(req, req.url, s, &probed).folder, "/dl/Site");
}

TEST(AddPlan, Connections) {
    auto s = base_settings();
    // One wildcard limit within range, one above the upper bound and one at zero, so the table
    // shows both the matching and the clamping of a server's limit.
    s.server_limits = {{"*.slow.example", 2}, {"greedy.example", 100}, {"zero.example", 0}};
    struct Case {
        std::string url;
        std::optional<std::uint32_t> asked;
        std::uint32_t settings;
        std::uint32_t expected;
    };
    // The number asked for wins, then the server's limit, then the setting, and the winner is
    // clamped to 1 through 32. For a.slow.example, asking for 5 gives 5 although the limit is 2;
    // without asking it gives 2. The greedy limit of 100 becomes 32, and a zero from any of the
    // three sources becomes 1.
    const Case cases[] = {
        {"https://example.com/a", std::nullopt, 8, 8},
        {"https://a.slow.example/a", std::nullopt, 8, 2},
        {"https://greedy.example/a", std::nullopt, 8, 32},
        {"https://zero.example/a", std::nullopt, 8, 1},
        {"https://a.slow.example/a", 5, 8, 5},
        {"https://example.com/a", 0, 8, 1},
        {"https://example.com/a", 64, 8, 32},
        {"https://example.com/a", std::nullopt, 0, 1},
        {"https://example.com/a", std::nullopt, 50, 32},
    };
    for (const auto& c : cases) {
        // The settings are shared by the rows, so this field is written anew each time; the server
        // limits stay the same throughout.
        s.max_connections = c.settings;
        auto req = asking(c.url);
        req.max_connections = c.asked;
        EXPECT_EQ(adds::plan(req, req.url, s).connections, c.expected) << c.url;
    }
}

TEST(AddPlan, NamesOfAnAdd) {
    auto s = base_settings();
    struct Case {
        const char* what;
        std::string url;
        std::optional<std::string> name;
        std::optional<Kind> kind;
        bool audio_only;
        std::string expected;
        // True when the name came from the request. A name taken from the address, or the fallback
        // name, stays unlocked, and replan below may then change it.
        bool locked;
        Kind kind_out;
    };
    // A blank name differs from no name: "  " for x.bin gives "download" and not "x.bin", and
    // leaves the name unlocked. For streams the playlist's extension is swapped for the media's,
    // so index.m3u8 becomes index.mp4, or index.m4a when only audio is wanted.
    const Case cases[] = {
        {"from the address",
         "https://example.com/d/Report.pdf",
         {},
         {},
         false,
         "Report.pdf",
         false,
         Kind::Http},
        {"asked name, trimmed",
         "https://example.com/x",
         "  mine.txt ",
         {},
         false,
         "mine.txt",
         true,
         Kind::Http},
        {"a blank name", "https://example.com/x.bin", "  ", {}, false, "download", false, Kind::Http},
        {"unsafe characters", "https://example.com/x", "a/b.txt", {}, false, "a_b.txt", true, Kind::Http},
        {"a stream by its address",
         "https://example.com/live/index.m3u8",
         {},
         {},
         false,
         "index.mp4",
         false,
         Kind::Hls},
        {"audio of a stream",
         "https://example.com/live/index.m3u8",
         {},
         {},
         true,
         "index.m4a",
         false,
         Kind::Hls},
        {"a named site page", "https://example.com/watch", "Talk.webm", Kind::Site, false, "Talk.webm", true,
         Kind::Site},
        {"audio asked of a plain file",
         "https://example.com/a.zip",
         {},
         {},
         true,
         "a.zip",
         false,
         Kind::Http},
        {"ftp", "ftp://example.com/pub/a.iso", {}, {}, false, "a.iso", false, Kind::Ftp},
    };
    for (const auto& c : cases) {
        auto req = asking(c.url);
        req.file_name = c.name;
        req.kind = c.kind;
        req.media_audio_only = c.audio_only;
        auto p = adds::plan(req, req.url, s);
        EXPECT_EQ(p.file_name, c.expected) << c.what;
        EXPECT_EQ(p.name_locked, c.locked) << c.what;
        EXPECT_EQ(p.kind, c.kind_out) << c.what;
        // Asking for audio only has no effect on a plain Http file: a.zip keeps its name and the
        // plan's flag is false.
        EXPECT_EQ(p.audio_only, c.audio_only && c.kind_out != Kind::Http) << c.what;
    }
}

TEST(AddPlan, NamesOfAProbeAnswer) {
    auto s = base_settings();
    struct Case {
        const char* what;
        // What the request carried as its file name, as opposed to the name the probe found.
        std::optional<std::string> offered;
        std::optional<std::string> title;
        std::string probed;
        Kind kind;
        bool media;
        std::string expected;
    };
    // A plain file takes the offered name if it is not blank, else the probe's. Hls and Dash
    // streams ignore the offered name and join the page title to the probed extension: "My: Talk"
    // with index.mp4 gives "My_ Talk.mp4", the colon being replaced. A blank title falls back to
    // the probed name, and a Site page keeps the probed name even when a title is there.
    const Case cases[] = {
        {"the probe's name", {}, "Page", "server.bin", Kind::Http, false, "server.bin"},
        {"the offer's name for a file", "mine.bin", "Page", "server.bin", Kind::Http, false, "mine.bin"},
        {"a blank offered name", " ", "Page", "server.bin", Kind::Http, false, "server.bin"},
        {"a stream is named after its page", "index.m3u8", "My Talk", "index.mp4", Kind::Hls, true,
         "My Talk.mp4"},
        {"a stream without an offered name", {}, "My: Talk", "index.mp4", Kind::Dash, true, "My_ Talk.mp4"},
        {"a stream without a title", {}, " ", "index.mp4", Kind::Hls, true, "index.mp4"},
        {"a site page keeps its description's title", "x.bin", "Page", "Described.mp4", Kind::Site, true,
         "Described.mp4"},
    };
    for (const auto& c : cases) {
        // The address ends in a bare "x" for every row, so the expected names can only come from
        // the offer, the title or the probe.
        auto req = asking("https://example.com/x");
        req.file_name = c.offered;
        adds::Probed probed{c.probed, "https://example.com/x", c.kind, c.media, c.title};
        auto p = adds::plan(req, req.url, s, &probed);
        EXPECT_EQ(p.file_name, c.expected) << c.what;
        EXPECT_EQ(p.kind, c.kind) << c.what;
    }
}

// The server's first answer names the file anew; the download follows the category that name picks
// only while it still sits where the add put its category, by the same category-folder rule.
TEST(AddPlan, ReplanAtTheFirstAnswer) {
    struct Case {
        const char* what;
        bool category_folders;
        std::string save_dir;  // the record's folder
        std::string category;  // the record's category
        // Either flag alone keeps the name, and with it the category and the folder, whatever the
        // server's answer says.
        bool locked, replacing;
        std::optional<std::string> offered;  // the Content-Disposition value
        std::string final_url;
        std::string name, category_out, folder;
    };
    // This address has no extension and yields only "get", so a new name has to come from the
    // header value or from a different final address.
    const std::string got = "https://example.com/get?id=1";
    const std::string pack = R"(attachment; filename="pack.zip")";
    // With the switch off, the rule puts each category in /dl. A "video" record in /dl/Video is
    // therefore not where the rule would place it, and nothing but its name changes. A "general"
    // record in /dl does match, so it becomes "compressed", whose folder under the same rule is
    // again /dl.
    const Case cases[] = {
        {"switch on: into the archives' folder", true, "/dl", "general", false, false, pack, got, "pack.zip",
         "compressed", "/dl/Compressed"},
        {"switch off: the category changes, the folder stays", false, "/dl", "general", false, false, pack,
         got, "pack.zip", "compressed", "/dl"},
        {"switch off: from a category's folder kept for later", false, "/dl/Video", "video", false, false,
         pack, got, "pack.zip", "video", "/dl/Video"},
        {"a folder the user chose stays", true, "/mine", "general", false, false, pack, got, "pack.zip",
         "general", "/mine"},
        {"an unknown category stays", true, "/dl", "gone", false, false, pack, got, "pack.zip", "gone",
         "/dl"},
        {"the redirect's address names it", true, "/dl", "general", false, false, std::nullopt,
         "https://mirror.example/files/report.pdf", "report.pdf", "documents", "/dl/Documents"},
        {"the same category", true, "/dl", "general", false, false, R"(attachment; filename="notes")", got,
         "notes", "general", "/dl"},
        {"a locked name", true, "/dl", "general", true, false, pack, got, "get", "general", "/dl"},
        {"a replace", false, "/dl", "general", false, true, pack, got, "get", "general", "/dl"},
    };
    for (const auto& c : cases) {
        auto s = base_settings();
        s.use_category_folders = c.category_folders;
        // Stands for a download added earlier under the name its address gave. The rows vary its
        // folder, category and lock, and replan compares these with the settings.
        DownloadRecord rec;
        rec.url = got;
        rec.file_name = "get";
        rec.category = c.category;
        rec.save_dir = c.save_dir;
        rec.name_locked = c.locked;
        auto r = adds::replan(rec, {c.offered, c.final_url, std::nullopt}, s, c.replacing);
        EXPECT_EQ(r.file_name, c.name) << c.what;
        EXPECT_EQ(r.category, c.category_out) << c.what;
        EXPECT_EQ(r.folder, c.folder) << c.what;
    }
}

}  // namespace
