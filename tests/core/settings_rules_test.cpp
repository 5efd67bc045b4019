// Settings' rules: the built-in categories, normalisation and the values derived from a record.
#include "core/settings.hpp"

#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/settings_testing.hpp"

using namespace jorv::core;
using ::testing::ElementsAre;

namespace {

// Positions matter here as much as ids: other tests pick built-in categories by index, 0 for
// general, 2 for documents, 4 for programs and 5 for video. General gets the bare folder even when
// the other categories have folders of their own.
TEST(SettingsDefaults, BuiltInCategories) {
    auto own = settings::default_categories("/data/dl", true);
    ASSERT_EQ(own.size(), 6u);
    std::vector<std::string> ids, dirs;
    for (const auto& c : own) {
        ids.push_back(c.id);
        dirs.push_back(c.save_dir);
        EXPECT_TRUE(c.builtin);
        EXPECT_TRUE(c.sites.empty());
    }
    EXPECT_THAT(ids, ElementsAre("general", "compressed", "documents", "music", "programs", "video"));
    EXPECT_THAT(dirs, ElementsAre("/data/dl", "/data/dl/Compressed", "/data/dl/Documents", "/data/dl/Music",
                                  "/data/dl/Programs", "/data/dl/Video"));
    EXPECT_EQ(own[1].extensions.size(), 19u);
    EXPECT_EQ(own[2].extensions.size(), 16u);
    EXPECT_EQ(own[3].extensions.size(), 14u);
    EXPECT_EQ(own[4].extensions.size(), 14u);
    EXPECT_EQ(own[5].extensions.size(), 18u);

    for (const auto& c : settings::default_categories("/data/dl", false)) EXPECT_EQ(c.save_dir, "/data/dl");
    // One separator between folder and name, also when the folder ends with one.
    EXPECT_EQ(settings::default_categories("/data/dl/", true)[5].save_dir, "/data/dl/Video");
}

// ---- normalize -------------------------------------------------------------------------------------

struct NormalizeCase {
    const char* name;
    std::function<void(Settings&)> change;
    std::function<void(const Settings&)> check;
    bool stable = true;  // a second pass changes nothing more
};

TEST(SettingsNormalize, WorkedExamples) {
    const std::regex hex12("[0-9a-f]{12}");
    const std::regex cat_id("cat-[0-9a-f]{8}");
    const NormalizeCase cases[] = {
        {"numbers below their floor",
         [](Settings& s) {
             // The floors differ by field: 1 connection, 1 second of delay, 5 seconds of timeout.
             // Zero retries is a legal setting, so that one stays 0.
             s.max_connections = 0, s.retry_delay_secs = 0, s.timeout_secs = 0, s.max_retries = 0;
         },
         [](const Settings& s) {
             EXPECT_EQ(s.max_connections, 1u);
             EXPECT_EQ(s.retry_delay_secs, 1u);
             EXPECT_EQ(s.timeout_secs, 5u);
             EXPECT_EQ(s.max_retries, 0u);
         }},
        {"numbers above their ceiling",
         [](Settings& s) {
             s.max_connections = 100, s.max_retries = 5000, s.retry_delay_secs = 601, s.timeout_secs = 9999;
         },
         [](const Settings& s) {
             EXPECT_EQ(s.max_connections, 32u);
             EXPECT_EQ(s.max_retries, 1000u);
             EXPECT_EQ(s.retry_delay_secs, 600u);
             EXPECT_EQ(s.timeout_secs, 600u);
         }},
        {"sizes the front end cannot hold",
         [](Settings& s) {
             s.speed_limit = s.capture_min_size_kb = s.media_min_size_kb = s.quota.mb =
                 18446744073709551615ull;
         },
         [](const Settings& s) {
             // 2^53 - 1: up to here a double holds every whole number exactly, while 2^53 and 2^53
             // + 1 already share one value.
             const std::uint64_t max = 9007199254740991ull;
             EXPECT_EQ(s.speed_limit, max);
             EXPECT_EQ(s.capture_min_size_kb, max);
             EXPECT_EQ(s.media_min_size_kb, max);
             EXPECT_EQ(s.quota.mb, max);
         }},
        {"sizes that fit stay", [](Settings& s) { s.speed_limit = 9007199254740991ull, s.quota.mb = 0; },
         [](const Settings& s) {
             EXPECT_EQ(s.speed_limit, 9007199254740991ull);
             EXPECT_EQ(s.quota.mb, 0u);
         }},
        {"blank save folder", [](Settings& s) { s.default_save_dir = "   "; },
         [](const Settings& s) { EXPECT_EQ(s.default_save_dir, "/home/ann/Downloads"); }},
        {"save folder with blanks around it stays untrimmed",
         [](Settings& s) { s.default_save_dir = " /x y "; },
         [](const Settings& s) { EXPECT_EQ(s.default_save_dir, " /x y "); }},
        {"theme with a capital", [](Settings& s) { s.theme = "Dark"; },
         [](const Settings& s) { EXPECT_EQ(s.theme, "system"); }},
        {"known theme stays", [](Settings& s) { s.theme = "rose-pine-dawn"; },
         [](const Settings& s) { EXPECT_EQ(s.theme, "rose-pine-dawn"); }},
        {"capture extensions cleaned, neighbours only",
         [](Settings& s) {
             // Step by step: " .ISO" becomes iso and absorbs the iso next to it, "..Rar" loses
             // both dots, and the empty entry goes. The later iso stays because mp4 stands between
             // it and the first one: the list is compared neighbour by neighbour, neither sorted
             // nor made unique.
             s.capture_extensions = {" .ISO", "iso", "..Rar", "", "mp4", "iso", "\xc3\x89XE"};
         },
         [](const Settings& s) {
             EXPECT_THAT(s.capture_extensions, ElementsAre("iso", "rar", "mp4", "iso", "\xc3\x89xe"));
         }},
        // Trimming comes before the dots go, so the blank after a dot stays (until the next pass).
        {"blank behind a dot",
         [](Settings& s) {
             // The first pass leaves " iso", and a second would trim it to "iso". Since the record
             // changes again, this row switches the stability check off.
             s.capture_extensions = {"zip", ". iso"};
         },
         [](const Settings& s) { EXPECT_THAT(s.capture_extensions, ElementsAre("zip", " iso")); }, false},
        {"empties removed before neighbours compared",
         [](Settings& s) {
             // Were neighbours compared first, the blank entry would still part "a" from "A" and
             // the result would be two entries, a and a.
             s.capture_extensions = {"a", " ", "A"};
         },
         [](const Settings& s) { EXPECT_THAT(s.capture_extensions, ElementsAre("a")); }},
        {"no categories: the built-in list for the record's own folder",
         [](Settings& s) {
             // An empty list is rebuilt from this record's save folder, /srv/dl, with the folder
             // switch at its default. Reading JSON without the key behaves differently: there the
             // list comes from the default downloads folder.
             s.categories.clear();
             s.default_save_dir = "/srv/dl";
         },
         [](const Settings& s) { EXPECT_EQ(s.categories, settings::default_categories("/srv/dl", true)); }},
        {"no general category: the built-in one goes in front",
         [](Settings& s) {
             s.use_category_folders = false;
             // Category fields in order: id, name, extensions, save folder, built-in flag, sites.
             // The same order holds wherever a category is written out in braces.
             s.categories = {{"books", "Books", {"epub"}, "/b", false, {}}};
         },
         [](const Settings& s) {
             ASSERT_EQ(s.categories.size(), 2u);
             EXPECT_EQ(s.categories[0], settings::default_categories("/home/ann/Downloads", false)[0]);
             EXPECT_EQ(s.categories[1].id, "books");
         }},
        {"ids, builtin flags and lists of categories",
         [](Settings& s) {
             // The flag is worked out from the id and the incoming value ignored: the blank id
             // arrives with true and leaves with false, video arrives with false and leaves with
             // true.
             s.categories = {
                 {"general", "General", {}, "", true, {}},
                 {" ", "Misc", {}, "/m", true, {}},
                 {"video", "Mine", {".MKV", "mkv"}, "/v", false, {" .Example.COM", ".example.com", ""}},
                 {" books", "Books", {}, "/b", false, {}}};
         },
         [&](const Settings& s) {
             ASSERT_EQ(s.categories.size(), 4u);
             EXPECT_TRUE(std::regex_match(s.categories[1].id, cat_id)) << s.categories[1].id;
             EXPECT_FALSE(s.categories[1].builtin);
             EXPECT_TRUE(s.categories[2].builtin);
             EXPECT_THAT(s.categories[2].extensions, ElementsAre("mkv"));
             // Sites are trimmed, lower-cased and rid of empty entries and equal neighbours like
             // extensions, but they keep their leading dot.
             EXPECT_THAT(s.categories[2].sites, ElementsAre(".example.com"));
             EXPECT_EQ(s.categories[3].id, " books");
             EXPECT_FALSE(s.categories[3].builtin);
         }},
        {"blank category folders with folders of their own",
         [](Settings& s) {
             s.default_save_dir = "/srv/dl";
             // Only blank folders are filled in. General takes /srv/dl itself; the others get
             // their name, not their id, appended, which is why books ends in Books.
             s.categories = {{"general", "General", {}, " ", true, {}},
                             {"books", "Books", {}, "", false, {}},
                             {"abs", "/etc", {}, "", false, {}},
                             {"kept", "Kept", {}, " /own ", false, {}}};
         },
         [](const Settings& s) {
             EXPECT_EQ(s.categories[0].save_dir, "/srv/dl");
             EXPECT_EQ(s.categories[1].save_dir, "/srv/dl/Books");
             EXPECT_EQ(s.categories[2].save_dir, "/srv/dl/etc");  // a name never replaces the folder
             EXPECT_EQ(s.categories[3].save_dir, " /own ");
         }},
        {"blank category folders without folders of their own",
         [](Settings& s) {
             s.use_category_folders = false;
             s.categories = {{"general", "General", {}, "", true, {}}, {"books", "Books", {}, "", false, {}}};
         },
         [](const Settings& s) {
             EXPECT_EQ(s.categories[0].save_dir, "/home/ann/Downloads");
             EXPECT_EQ(s.categories[1].save_dir, "/home/ann/Downloads");
         }},
        {"site login ids: empty gets one, blank keeps it, a repeated one gets its own",
         [](Settings& s) {
             // Login ids differ from category ids: a single space counts as an id here, while a
             // category with the same id gets a new one.
             s.site_logins = {{"", "a", "", ""}, {" ", "b", "", ""}, {"x", "c", "", ""}, {"x", "d", "", ""}};
         },
         [&](const Settings& s) {
             ASSERT_EQ(s.site_logins.size(), 4u);
             EXPECT_TRUE(std::regex_match(s.site_logins[0].id, hex12)) << s.site_logins[0].id;
             EXPECT_EQ(s.site_logins[1].id, " ");
             // The first holder of a repeated id keeps it and the later one gets a new id, so x
             // still names the login that came first.
             EXPECT_EQ(s.site_logins[2].id, "x");
             EXPECT_TRUE(std::regex_match(s.site_logins[3].id, hex12)) << s.site_logins[3].id;
         }},
        {"what normalisation does not touch",
         [](Settings& s) {
             // These fields pass through as written: blanks, repeats, a zero limit, a capitalised
             // proxy mode, a SOCKS version of 9. Code that reads them cannot count on normalize()
             // having tidied them.
             s.excluded_sites = {" A ", ""};
             s.video_button_excluded_sites = {"", ""};
             s.server_limits = {{"", 0}, {"x", 100}};
             s.quota.hours = 0;
             s.proxy.mode = "Manual";
             s.proxy.socks = SocksServer{"", 0, "", "", 9, true};
             s.language = "xx";
         },
         [](const Settings& s) {
             EXPECT_THAT(s.excluded_sites, ElementsAre(" A ", ""));
             EXPECT_THAT(s.video_button_excluded_sites, ElementsAre("", ""));
             EXPECT_THAT(s.server_limits, ElementsAre(ServerLimit{"", 0}, ServerLimit{"x", 100}));
             EXPECT_EQ(s.quota.hours, 0u);
             EXPECT_EQ(s.proxy.mode, "Manual");
             EXPECT_EQ(s.proxy.socks->version, 9);
             EXPECT_EQ(s.language, "xx");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = Settings::default_settings();
        c.change(s);
        s.normalize();
        c.check(s);
        if (c.stable) {
            // The copy keeps the result of the first pass, ids made up on the way included.
            // Comparing whole records shows that a second pass neither replaces those ids nor
            // moves any other field.
            Settings again = s;
            again.normalize();
            EXPECT_EQ(again, s);
        }
    }
}

TEST(SettingsNormalize, DefaultsAreAlreadyNormal) {
    Settings d = Settings::default_settings();
    Settings n = d;
    n.normalize();
    EXPECT_EQ(n, d);
}

// ---- derived values --------------------------------------------------------------------------------

TEST(SettingsCategoryFor, Table) {
    Settings s = Settings::default_settings();
    // Appended behind the six built-in ones. With both lists filled, both must fit: iso from
    // another site still goes to programs.
    s.categories.push_back({"mirror-iso", "Mirror ISOs", {"iso"}, "/m", false, {"mirror.example"}});
    // The entry names a path as well as a host, so /media/clip.mp4 fits and /other/clip.mp4 on the
    // same host does not.
    s.categories.push_back({"fansite", "Fan site", {}, "/f", false, {"fans.example/media"}});
    s.categories.push_back({"nothing", "Nothing", {}, "/n", false, {}});
    // Listed after the built-in "compressed": only reached where that one does not take the file.
    s.categories.push_back({"zips-from-x", "X zips", {"zip"}, "/x", false, {"x.example"}});
    s.normalize();

    struct Case {
        const char* ext;
        // One fitting address is enough, and it need not be the first. Text that is not a URL is
        // passed over, and blanks around an address are ignored.
        std::vector<std::string> addresses;
        const char* expected;
    };
    // The rows give this ranking: a category fitting by site and extension, or by site alone,
    // beats one that fits by extension alone, and general is the last resort. Extensions are
    // matched without regard to case, and a site also covers its subdomains, as dl.mirror.example
    // shows.
    const Case cases[] = {
        {"ISO", {"https://other.example/a.iso"}, "programs"},
        {"iso", {"https://dl.mirror.example/a.iso"}, "mirror-iso"},
        {"iso", {"not a url", "  https://mirror.example/a.iso  "}, "mirror-iso"},
        {"iso", {}, "programs"},
        {"zip", {"https://x.example/a.zip"}, "zips-from-x"},  // both fit: beats the extension-only one
        {"zip", {"https://y.example/a.zip"}, "compressed"},
        // A site-only category takes every file from its site, ahead of the extension-only one.
        {"mp4", {"https://fans.example/media/clip.mp4"}, "fansite"},
        {"", {"https://cdn.example/x", "https://fans.example/media/page"}, "fansite"},
        {"mp4", {"https://fans.example/other/clip.mp4"}, "video"},
        {"", {"https://fans.example/other/"}, "general"},
        {"unknownext", {"https://somewhere.example/"}, "general"},
        {"", {}, "general"},
        {"", {"::::"}, "general"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.category_for(c.ext, c.addresses).id, c.expected)
            << c.ext << " " << ::testing::PrintToString(c.addresses);
    }

    // The general category never takes a file by its own lists, and the result is an element of the record.
    Settings g = Settings::default_settings();
    g.categories[0].extensions = {"iso"};
    g.categories[0].sites = {"mirror.example"};
    // Index 4 is programs, which took iso in the table above. With its list emptied no other
    // built-in category claims iso, so the call ends in general.
    g.categories[4].extensions.clear();
    // Comparing addresses, not ids, shows that a reference into the record's own list comes back.
    // Adding to or clearing that list afterwards can leave the reference dangling.
    EXPECT_EQ(&g.category_for("iso", {"https://mirror.example/a.iso"}), &g.categories[0]);
    EXPECT_EQ(&g.category_for("pdf", {}), &g.categories[2]);
}

TEST(SettingsCategoryFor, FallsBackToTheFirstCategoryWithoutGeneral) {
    Settings s = Settings::default_settings();
    // "a" holds the extension x but also demands a site, and other.example is not it. So nothing
    // fits, and "a" is returned for being first.
    s.categories = {{"a", "A", {"x"}, "/a", false, {"only.example"}}, {"b", "B", {}, "/b", false, {}}};
    EXPECT_EQ(s.category_for("x", {"https://other.example/"}).id, "a");
    s.categories.clear();
    EXPECT_EQ(s.category_for("x", {}).id, "general");  // never throws, see below
}

// The exact text is compared, so order counts: keys come out alphabetically, whatever order the
// fields are set in. Nine fields are passed on, and adding another changes this text.
TEST(SettingsExtensionConfig, MembersInKeyOrder) {
    Settings s = Settings::default_settings();
    s.capture_enabled = false;
    s.capture_extensions = {"zip", "iso"};
    s.excluded_sites = {"a.example"};
    s.capture_min_size_kb = 9007199254740991ull;
    s.skip_key = "shift";
    s.force_key = "none";
    s.show_video_button = false;
    s.media_min_size_kb = 5;
    s.video_button_excluded_sites = {"v.example"};
    EXPECT_EQ(
        s.extension_config().dump(),
        R"({"captureEnabled":false,"captureExtensions":["zip","iso"],"captureMinSizeKb":9007199254740991,)"
        R"("excludedSites":["a.example"],"forceKey":"none","mediaMinSizeKb":5,"showVideoButton":false,)"
        R"("skipKey":"shift","videoButtonExcludedSites":["v.example"]})");
}

TEST(SettingsUserAgent, BlankMeansBuiltIn) {
    const std::string builtin =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/141.0.0.0 Safari/537.36";
    ASSERT_EQ(builtin.size(), 117u);
    Settings s = Settings::default_settings();
    const std::pair<const char*, std::string> cases[] = {
        {"", builtin},
        {"  ", builtin},
        {"\xe3\x80\x80\t", builtin},  // IDEOGRAPHIC SPACE is white space too
        {"  MyAgent/1.0 (x) ", "MyAgent/1.0 (x)"},
    };
    for (const auto& [ua, expected] : cases) {
        s.user_agent = ua;
        EXPECT_EQ(s.effective_user_agent(), expected) << ua;
    }
}

}  // namespace

TEST(SettingsCategoryFor, AnEmptyListAnswersTheBuiltInGeneralCategory) {
    // Settings built in code and never normalised may hold no category: the answer is never absent.
    Settings s = Settings::default_settings();
    s.categories.clear();
    const Category* picked = nullptr;
    ASSERT_NO_THROW(picked = &s.category_for("pdf", {"https://example.com/a.pdf"}));
    EXPECT_EQ(picked->id, "general");
    EXPECT_EQ(picked->save_dir, s.default_save_dir);
    // The same object has to come back each time; a category built anew for each answer would fail
    // here.
    EXPECT_EQ(&s.category_for("", {}), picked) << "the same category each time";
}
