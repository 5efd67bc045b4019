/*
 * Pins down the JSON side of a settings record: what is written, what is read back and what is
 * refused. Texts that must be accepted go through read_ok, which reports a failed read and hands
 * back the record; texts that must fail call json::read directly, since their error text matters.
 * everything_changed supplies a record far from the defaults for the round trips, and the default
 * record is held against stored fixture texts. The defaults rely on the fixed home folder that
 * settings_testing.hpp sets while static objects are initialised, before any test runs.
 */
#include "core/settings.hpp"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/core/settings_testing.hpp"

using namespace jorv::core;
namespace json = jorv::common::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Reads in binary so that line endings reach the comparison unchanged. A file that cannot be
// opened gives an empty string, not an error, so a missing fixture shows up as a text mismatch in
// the test that asked for it.
std::string fixture(const std::string& name) {
    std::ifstream f(std::string(JORV_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Settings read_ok(std::string_view text) {
    auto r = json::read<Settings>(text);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns a record. After a failure the caller goes on with a plain
    // Settings{}.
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
    // An empty array is the positional form with no values given, so it fills in the defaults just
    // as an empty object does.
    for (const char* text : {"{}", "[]", " \r\n\t{ }\n"}) {
        EXPECT_EQ(read_ok(text), d) << text;
    }
    auto from_value = json::read_value<Settings>(nlohmann::json::object());
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(*from_value, d);
}

Settings everything_changed() {
    // Some of these values would not survive normalising: 4294967295 connections is far above the
    // 32 that normalize() allows. The round trips thus also show that reading does not clamp or
    // clean.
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
    // Non-ASCII letters, quotes and a backslash in one path, so that both UTF-8 and escaping are
    // put to the test.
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
    // 2^64 - 1 fits neither a signed 64-bit number nor, exactly, a double, so a reader passing
    // through either would change it.
    s.speed_limit = 18446744073709551615ull;
    s.quota = {true, 0, 0};
    s.proxy.mode = "manual";
    s.proxy.http = ProxyServer{"proxy.lan", 3128, "ann", ""};
    // Present but holding defaults, which must come back as a present server and not as an absent
    // one.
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
    // An ordered_json keeps the keys as they were written, in declaration order. A plain
    // nlohmann::json would sort them by name, and values would land in the wrong fields.
    auto ordered = nlohmann::ordered_json::parse(json::write(s));
    auto values = nlohmann::ordered_json::array();
    for (auto& [k, v] : ordered.items()) values.push_back(v);
    // The record has 49 keys. A new field raises this number, the 50 expected below and the length
    // of the long positional row in the refusals table.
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
    // Arrays work for sub-records too, and a short one takes the sub-record's own defaults for the
    // rest: quota [true] becomes true, 1024, 24. The enum may also come as an object with one key
    // and null inside, which here gives Rename.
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

    // An empty object and null mean different things for an optional server: {} creates one with
    // port 1080, version 5 and remote DNS on, null leaves it absent.
    Settings socks = read_ok(R"({"proxy":{"socks":{},"http":null}})");
    EXPECT_EQ(socks.proxy.socks, (SocksServer{"", 1080, "", "", 5, true}));
    EXPECT_FALSE(socks.proxy.http.has_value());
}

// A missing key comes from the defaults, never from the record's other keys.
TEST(SettingsJson, MissingCategoriesComeFromTheDownloadsFolder) {
    Settings s = read_ok(R"({"defaultSaveDir":"/mnt/elsewhere","useCategoryFolders":false})");
    EXPECT_EQ(s.default_save_dir, "/mnt/elsewhere");
    // The folder and switch in the text do not reach the categories: video still points at
    // /home/ann/Downloads/Video. normalize() would not move it either, since it fills only blank
    // folders.
    EXPECT_EQ(s.categories, settings::default_categories("/home/ann/Downloads", true));
    EXPECT_EQ(s.categories[5].save_dir, "/home/ann/Downloads/Video");
}

TEST(SettingsJson, UiIsAFreeObjectWrittenInKeyOrder) {
    // The repeated b is accepted here and the later value wins, whereas a repeated key in the
    // record or a sub-record is refused.
    Settings s = read_ok(R"({"ui":{"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":-2.5},"b":"later"}})");
    EXPECT_EQ(json::write(s.ui), R"({"a":{"c":-2.5,"d":[3,{"y":2,"z":1}]},"b":"later"})");
    // The second closing brace ends the whole record, so this also fixes ui as the last key.
    EXPECT_THAT(json::write(s), HasSubstr(R"("ui":{"a":{"c":-2.5,"d":[3,{"y":2,"z":1}]},"b":"later"}})"));
}

// Each text breaks one rule; the whole read fails and nothing falls back to a default.
TEST(SettingsJson, RefusalsFailTheWholeRead) {
    struct Refusal {
        const char* text;
        const char* says;  // part of the error text
    };
    // Several numbers sit just past a type's limit: 4294967296, 65536 and 256 are one too many for
    // 32, 16 and 8 bits. 8.0 and 1e1 are refused for their form, though both are whole numbers.
    // Nested errors can carry the full path, as in proxy.http.port.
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
    // Each value is the largest its type can hold, one below a number refused above. They arrive
    // unclamped; limits such as 32 connections are applied by normalize(), not by the reader.
    Settings s = read_ok(R"({"maxConnections":4294967295,"quota":{"mb":18446744073709551615},)"
                         R"("proxy":{"http":{"port":65535},"socks":{"version":255}}})");
    EXPECT_EQ(s.max_connections, 4294967295u);
    EXPECT_EQ(s.quota.mb, 18446744073709551615ull);
    EXPECT_EQ(s.proxy.http->port, 65535);
    EXPECT_EQ(s.proxy.socks->version, 255);
}

// A parsed value cannot hold a key twice: the later one has already won.
TEST(SettingsJson, ValueReaderTakesTheLaterOfRepeatedKeys) {
    // nlohmann's parser has already dropped the first program before the reader sees the value, so
    // duplicates can be refused only when reading from text.
    auto v = nlohmann::json::parse(R"({"antivirus":{"program":"a","program":"b"}})");
    auto s = json::read_value<Settings>(v);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->antivirus.program, "b");
    EXPECT_FALSE(json::read_value<Settings>(nlohmann::json::parse(R"({"ui":[1]})")).has_value());
}

}  // namespace
