#include "core/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"

using namespace jorv::core;
namespace json = jorv::common::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace jorv::core {
// Failures show the record as its JSON text rather than as bytes.
void PrintTo(const Settings& s, std::ostream* os) {  // NOLINT(readability-identifier-naming): gtest's name
    *os << jorv::common::json::write(s);
}
}  // namespace jorv::core

namespace {

// Every default record below is built from this home: no user-dirs file, so the downloads folder is
// /home/ann/Downloads.
const bool kFixedHome = [] {
    ::setenv("HOME", "/home/ann", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    return true;
}();

std::string fixture(const std::string& name) {
    std::ifstream f(std::string(JORV_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Settings read_ok(std::string_view text) {
    auto r = json::read<Settings>(text);
    EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error());
    return r ? *r : Settings{};
}

// ---- JSON forms ----------------------------------------------------------------------------------

TEST(SettingsJson, DefaultRecordMatchesGoldenText) {
    Settings d = Settings::default_settings();
    EXPECT_EQ(json::write(d), fixture("settings_default.json"));
    EXPECT_EQ(json::write_pretty(d), fixture("settings_default_pretty.json"));
    EXPECT_EQ(d.default_save_dir, "/home/ann/Downloads");
}

TEST(SettingsJson, EmptyObjectAndEmptyArrayReadAsDefaults) {
    const Settings d = Settings::default_settings();
    for (const char* text : {"{}", "[]", " \r\n\t{ }\n"}) {
        EXPECT_EQ(read_ok(text), d) << text;
    }
    auto from_value = json::read_value<Settings>(nlohmann::json::object());
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(*from_value, d);
}

Settings everything_changed() {
    Settings s;
    s.launch_on_startup = true;
    s.start_minimized = true;
    s.close_to_tray = false;
    s.check_for_updates = false;
    s.monitor_clipboard = false;
    s.theme = "nord";
    s.language = "ja";
    s.toolbar_style = "text";
    s.double_click_action = "properties";
    s.keep_awake = false;
    s.notifications = false;
    s.confirm_delete = false;
    s.usage_stats = false;
    s.show_file_info_dialog = false;
    s.show_progress_dialog = false;
    s.show_complete_dialog = false;
    s.default_save_dir = "/srv/d\xc3\xa9p\xc3\xb4t \"q\"\\";
    s.use_category_folders = false;
    s.max_connections = 4294967295u;
    s.server_limits = {{"*.example.com", 2}, {"", 0}};
    s.max_retries = 0;
    s.retry_delay_secs = 7;
    s.timeout_secs = 9;
    s.duplicate_action = DuplicateAction::Resume;
    s.user_agent = "Agent\t1";
    s.set_server_time = true;
    s.mark_downloaded_files = false;
    s.ignore_cert_errors = true;
    s.categories = {{"books", "Books", {"epub", "mobi"}, "/srv/books", false, {"library.example"}}};
    s.speed_limit_enabled = true;
    s.speed_limit = 18446744073709551615ull;
    s.quota = {true, 0, 0};
    s.proxy.mode = "manual";
    s.proxy.http = ProxyServer{"proxy.lan", 3128, "ann", ""};
    s.proxy.https = ProxyServer{};
    s.proxy.socks = SocksServer{"socks.lan", 65535, "", "", 4, false};
    s.proxy.bypass = "";
    s.proxy.pac_url = "http://wpad/wpad.dat";
    s.site_logins = {{"0123456789ab", "files.example.com", "ann", ""}};
    s.capture_enabled = false;
    s.capture_extensions = {};
    s.excluded_sites = {"a", "a"};
    s.capture_min_size_kb = 1;
    s.skip_key = "none";
    s.force_key = "ctrl+alt";
    s.show_video_button = false;
    s.media_min_size_kb = 0;
    s.video_button_excluded_sites = {"video.example"};
    s.sounds = {false, false, false, true, false, "/a.wav", "/b.wav", "/c.wav", "/d.wav"};
    s.antivirus = {true, "clamscan", "--no-summary \"[File]\""};
    s.ffmpeg_path = "/usr/bin/ffmpeg";
    s.ytdlp_path = "/usr/bin/yt-dlp";
    s.ytdlp_auto_update = false;
    s.ui = nlohmann::json::parse(R"({"columns":[1,2.5,"x",null,true],"panel":{"open":false}})");
    return s;
}

TEST(SettingsJson, RoundTripsInEveryForm) {
    for (const Settings& s : {Settings::default_settings(), everything_changed()}) {
        EXPECT_EQ(read_ok(json::write(s)), s);
        EXPECT_EQ(read_ok(json::write_pretty(s)), s);
        auto v = json::read_value<Settings>(json::to_value(s));
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(*v, s);
    }
}

// The positional form: the values of the keys in declaration order.
TEST(SettingsJson, PositionalArrayReadsLikeTheObject) {
    const Settings s = everything_changed();
    auto ordered = nlohmann::ordered_json::parse(json::write(s));
    auto values = nlohmann::ordered_json::array();
    for (auto& [k, v] : ordered.items()) values.push_back(v);
    ASSERT_EQ(values.size(), 49u);
    EXPECT_EQ(read_ok(values.dump()), s);

    values.push_back(true);
    auto too_long = json::read<Settings>(values.dump());
    ASSERT_FALSE(too_long.has_value());
    EXPECT_THAT(too_long.error(), HasSubstr("invalid length 50"));

    // A short array leaves the rest at their defaults.
    Settings expected = Settings::default_settings();
    expected.launch_on_startup = true;
    expected.start_minimized = true;
    EXPECT_EQ(read_ok("[true,true]"), expected);
}

TEST(SettingsJson, UnknownKeysAreSkippedAndDropped) {
    Settings s =
        read_ok(R"({"theme":"dark","note":{"deep":[1,{"x":null}]},"Theme":"light",)"
                R"("proxy":{"note":1,"http":{"note":[],"port":8080}},"antivirus":{"enabled":true,"x":"y"}})");
    EXPECT_EQ(s.theme, "dark");
    ASSERT_TRUE(s.proxy.http.has_value());
    EXPECT_EQ(*s.proxy.http, (ProxyServer{"", 8080, "", ""}));
    EXPECT_EQ(s.antivirus, (Antivirus{true, "", "\"[File]\""}));
    std::string again = json::write(s);
    EXPECT_EQ(again.find("note"), std::string::npos);
    EXPECT_EQ(again.find("Theme"), std::string::npos);
}

TEST(SettingsJson, SubRecordsTakeTheirOwnDefaults) {
    Settings s = read_ok(R"({"proxy":["manual"],"quota":[true],"siteLogins":[["id1","example.com"]],)"
                         R"("serverLimits":[{}],"categories":[{}],"sounds":{"enabled":false},)"
                         R"("antivirus":[true,"/opt/av/scan"],"duplicateAction":{"rename":null}})");
    EXPECT_EQ(s.proxy, (ProxySettings{"manual", {}, {}, {}, {}, "localhost, 127.0.0.1, ::1", ""}));
    EXPECT_EQ(s.quota, (Quota{true, 1024, 24}));
    EXPECT_THAT(s.site_logins, ElementsAre(SiteLogin{"id1", "example.com", "", ""}));
    EXPECT_THAT(s.server_limits, ElementsAre(ServerLimit{"", 0}));
    EXPECT_THAT(s.categories, ElementsAre(Category{}));
    EXPECT_EQ(s.sounds, (Sounds{false, true, true, false, true, "", "", "", ""}));
    EXPECT_EQ(s.antivirus, (Antivirus{true, "/opt/av/scan", "\"[File]\""}));
    EXPECT_EQ(s.duplicate_action, DuplicateAction::Rename);

    Settings socks = read_ok(R"({"proxy":{"socks":{},"http":null}})");
    EXPECT_EQ(socks.proxy.socks, (SocksServer{"", 1080, "", "", 5, true}));
    EXPECT_FALSE(socks.proxy.http.has_value());
}

// A missing key comes from the defaults, never from the record's other keys.
TEST(SettingsJson, MissingCategoriesComeFromTheDownloadsFolder) {
    Settings s = read_ok(R"({"defaultSaveDir":"/mnt/elsewhere","useCategoryFolders":false})");
    EXPECT_EQ(s.default_save_dir, "/mnt/elsewhere");
    EXPECT_EQ(s.categories, settings::default_categories("/home/ann/Downloads", true));
    EXPECT_EQ(s.categories[5].save_dir, "/home/ann/Downloads/Video");
}

TEST(SettingsJson, UiIsAFreeObjectWrittenInKeyOrder) {
    Settings s = read_ok(R"({"ui":{"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":-2.5},"b":"later"}})");
    EXPECT_EQ(json::write(s.ui), R"({"a":{"c":-2.5,"d":[3,{"y":2,"z":1}]},"b":"later"})");
    EXPECT_THAT(json::write(s), HasSubstr(R"("ui":{"a":{"c":-2.5,"d":[3,{"y":2,"z":1}]},"b":"later"}})"));
}

// Each text breaks one rule; the whole read fails and nothing falls back to a default.
TEST(SettingsJson, RefusalsFailTheWholeRead) {
    struct Refusal {
        const char* text;
        const char* says;  // part of the error text
    };
    const Refusal refusals[] = {
        // Numbers: fractions, exponents, negatives, out of range, texts, null.
        {R"({"maxConnections":8.0})", "maxConnections"},
        {R"({"maxConnections":1e1})", "maxConnections"},
        {R"({"maxConnections":-1})", "negative"},
        {R"({"maxConnections":4294967296})", "out of range"},
        {R"({"maxConnections":"8"})", "u32"},
        {R"({"maxConnections":null})", "u32"},
        {R"({"speedLimit":18446744073709551616})", "speedLimit"},
        {R"({"proxy":{"http":{"port":65536}}})", "u16"},
        {R"({"proxy":{"http":{"port":-1}}})", "proxy.http.port"},
        {R"({"proxy":{"http":{"port":8080.0}}})", "port"},
        {R"({"proxy":{"http":{"port":"8080"}}})", "port"},
        {R"({"proxy":{"socks":{"version":256}}})", "u8"},
        {R"({"serverLimits":[{"maxConnections":2.5}]})", "serverLimits"},
        {R"({"serverLimits":[{"maxConnections":-1}]})", "serverLimits"},
        {R"({"quota":{"hours":4294967296}})", "quota.hours"},
        // Wrong JSON types and null for values that are not optional.
        {R"({"launchOnStartup":1})", "launchOnStartup"},
        {R"({"theme":null})", "theme"},
        {R"({"proxy":null})", "struct ProxySettings"},
        {R"({"proxy":{"mode":null}})", "mode"},
        {R"({"proxy":{"bypass":null}})", "bypass"},
        {R"({"proxy":{"socks":{"remoteDns":1}}})", "remoteDns"},
        {R"({"proxy":{"http":"proxy.lan:3128"}})", "struct ProxyServer"},
        {R"({"proxy":{"socks":true}})", "struct SocksServer"},
        {R"({"quota":null})", "struct Quota"},
        {R"({"categories":{}})", "categories"},
        {R"({"categories":[{"extensions":"zip rar"}]})", "extensions"},
        {R"({"categories":[{"extensions":null}]})", "extensions"},
        {R"({"categories":[{"sites":["a",1]}]})", "sites"},
        {R"({"categories":[{"builtin":"yes"}]})", "builtin"},
        {R"({"categories":[7]})", "struct Category"},
        {R"({"siteLogins":{}})", "siteLogins"},
        {R"({"siteLogins":[{"user":null}]})", "user"},
        {R"({"siteLogins":[3]})", "struct SiteLogin"},
        {R"({"serverLimits":["x"]})", "struct ServerLimit"},
        {R"({"sounds":{"enabled":"true"}})", "enabled"},
        {R"({"sounds":null})", "struct Sounds"},
        {R"({"antivirus":"clamscan"})", "struct Antivirus"},
        {R"({"captureExtensions":"zip"})", "captureExtensions"},
        {R"({"duplicateAction":"ASK"})", "duplicateAction"},
        {R"({"duplicateAction":null})", "duplicateAction"},
        {R"({"ui":null})", "ui"},
        {R"({"ui":[]})", "ui"},
        {R"({"ui":"{}"})", "ui"},
        {R"(["no", true])", "launchOnStartup"},
        {R"([false,false,true,true,true,"system","system","large","open",true,true,true,true,true,true,true,)"
         R"("/d",true,8,[],10,5,30,"ask","",false,true,false,[],false,1024,{},{},[],true,[],[],0,"alt","insert",)"
         R"(true,300,[],{},{},"","",true,{},null])",
         "invalid length 50"},
        // Too many positional values in a sub-record.
        {R"({"quota":[true,1,2,3]})", "struct Quota"},
        {R"({"proxy":["none",null,null,null,null,"",""," "]})", "struct ProxySettings"},
        // Keys given twice, also with equal values and inside sub-records.
        {R"({"theme":"dark","theme":"dark"})", "duplicate field"},
        {R"({"antivirus":{"program":"a","program":"b"}})", "duplicate field"},
        {R"({"unknown":1,"unknown":2})", "duplicate field"},
        // Not a settings record at all.
        {R"("settings")", "struct Settings"},
        {R"(42)", "struct Settings"},
        {R"(null)", "struct Settings"},
        {R"({} {})", ""},
        {R"({"theme":"dark")", ""},
        {"", ""},
    };
    for (const auto& r : refusals) {
        auto result = json::read<Settings>(r.text);
        ASSERT_FALSE(result.has_value()) << r.text;
        EXPECT_THAT(result.error(), HasSubstr(r.says)) << r.text;
    }
}

TEST(SettingsJson, LimitsAtTheEdgeOfTheirRangeAreRead) {
    Settings s = read_ok(R"({"maxConnections":4294967295,"quota":{"mb":18446744073709551615},)"
                         R"("proxy":{"http":{"port":65535},"socks":{"version":255}}})");
    EXPECT_EQ(s.max_connections, 4294967295u);
    EXPECT_EQ(s.quota.mb, 18446744073709551615ull);
    EXPECT_EQ(s.proxy.http->port, 65535);
    EXPECT_EQ(s.proxy.socks->version, 255);
}

// A parsed value cannot hold a key twice: the later one has already won.
TEST(SettingsJson, ValueReaderTakesTheLaterOfRepeatedKeys) {
    auto v = nlohmann::json::parse(R"({"antivirus":{"program":"a","program":"b"}})");
    auto s = json::read_value<Settings>(v);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->antivirus.program, "b");
    EXPECT_FALSE(json::read_value<Settings>(nlohmann::json::parse(R"({"ui":[1]})")).has_value());
}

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
             s.capture_extensions = {" .ISO", "iso", "..Rar", "", "mp4", "iso", "\xc3\x89XE"};
         },
         [](const Settings& s) {
             EXPECT_THAT(s.capture_extensions, ElementsAre("iso", "rar", "mp4", "iso", "\xc3\x89xe"));
         }},
        // Trimming comes before the dots go, so the blank after a dot stays (until the next pass).
        {"blank behind a dot",
         [](Settings& s) {
             s.capture_extensions = {"zip", ". iso"};
         },
         [](const Settings& s) { EXPECT_THAT(s.capture_extensions, ElementsAre("zip", " iso")); }, false},
        {"empties removed before neighbours compared",
         [](Settings& s) {
             s.capture_extensions = {"a", " ", "A"};
         },
         [](const Settings& s) { EXPECT_THAT(s.capture_extensions, ElementsAre("a")); }},
        {"no categories: the built-in list for the record's own folder",
         [](Settings& s) {
             s.categories.clear();
             s.default_save_dir = "/srv/dl";
         },
         [](const Settings& s) { EXPECT_EQ(s.categories, settings::default_categories("/srv/dl", true)); }},
        {"no general category: the built-in one goes in front",
         [](Settings& s) {
             s.use_category_folders = false;
             s.categories = {{"books", "Books", {"epub"}, "/b", false, {}}};
         },
         [](const Settings& s) {
             ASSERT_EQ(s.categories.size(), 2u);
             EXPECT_EQ(s.categories[0], settings::default_categories("/home/ann/Downloads", false)[0]);
             EXPECT_EQ(s.categories[1].id, "books");
         }},
        {"ids, builtin flags and lists of categories",
         [](Settings& s) {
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
             EXPECT_THAT(s.categories[2].sites, ElementsAre(".example.com"));
             EXPECT_EQ(s.categories[3].id, " books");
             EXPECT_FALSE(s.categories[3].builtin);
         }},
        {"blank category folders with folders of their own",
         [](Settings& s) {
             s.default_save_dir = "/srv/dl";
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
             s.site_logins = {{"", "a", "", ""}, {" ", "b", "", ""}, {"x", "c", "", ""}, {"x", "d", "", ""}};
         },
         [&](const Settings& s) {
             ASSERT_EQ(s.site_logins.size(), 4u);
             EXPECT_TRUE(std::regex_match(s.site_logins[0].id, hex12)) << s.site_logins[0].id;
             EXPECT_EQ(s.site_logins[1].id, " ");
             EXPECT_EQ(s.site_logins[2].id, "x");
             EXPECT_TRUE(std::regex_match(s.site_logins[3].id, hex12)) << s.site_logins[3].id;
         }},
        {"what normalisation does not touch",
         [](Settings& s) {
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
    s.categories.push_back({"mirror-iso", "Mirror ISOs", {"iso"}, "/m", false, {"mirror.example"}});
    s.categories.push_back({"fansite", "Fan site", {}, "/f", false, {"fans.example/media"}});
    s.categories.push_back({"nothing", "Nothing", {}, "/n", false, {}});
    // Listed after the built-in "compressed": only reached where that one does not take the file.
    s.categories.push_back({"zips-from-x", "X zips", {"zip"}, "/x", false, {"x.example"}});
    s.normalize();

    struct Case {
        const char* ext;
        std::vector<std::string> addresses;
        const char* expected;
    };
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
    g.categories[4].extensions.clear();
    EXPECT_EQ(&g.category_for("iso", {"https://mirror.example/a.iso"}), &g.categories[0]);
    EXPECT_EQ(&g.category_for("pdf", {}), &g.categories[2]);
}

TEST(SettingsCategoryFor, FallsBackToTheFirstCategoryWithoutGeneral) {
    Settings s = Settings::default_settings();
    s.categories = {{"a", "A", {"x"}, "/a", false, {"only.example"}}, {"b", "B", {}, "/b", false, {}}};
    EXPECT_EQ(s.category_for("x", {"https://other.example/"}).id, "a");
    s.categories.clear();
    EXPECT_EQ(s.category_for("x", {}).id, "general");  // never throws, see below
}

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
    EXPECT_EQ(&s.category_for("", {}), picked) << "the same category each time";
}
