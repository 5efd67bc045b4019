// The readers of command arguments over the settings record: every record read from text and from a parsed
// value must give the same record or the same error text.
#include "core/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/core/bridge_reading.hpp"

namespace jorv::core {
namespace {

using namespace bridge_reading;

// Error cases for settings at three depths: the record itself, its direct keys, and records nested
// under proxy, quota and categories. An inner error replaces the whole result and does not name
// the path to the key.
TEST(BridgeReader, ErrorTextsOfTheSettingsFamily) {
    // How a number is written decides its error. 4294967296 is an integer too big for u32, so its
    // value is wrong. 18446744073709551616 is 2^64, beyond 64-bit integers, so it is read as
    // floating point and its type is wrong; -0 and 1e3 also count as floating point. An enum given
    // as a map needs exactly one key, checked before the variant name. Records accept arrays, but
    // ui is a plain map and refuses them.
    const ErrorCase cases[] = {
        {R"({"maxConnections":"8"})", R"(invalid type: string "8", expected u32)"},
        {R"({"maxConnections":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"maxConnections":8.0})", "invalid type: floating point `8.0`, expected u32"},
        {R"({"maxConnections":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"maxConnections":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"maxConnections":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {R"({"maxConnections":-0})", "invalid type: floating point `-0.0`, expected u32"},
        {R"({"confirmDelete":null})", "invalid type: null, expected a boolean"},
        {R"({"confirmDelete":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"theme":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"theme":["a"]})", "invalid type: sequence, expected a string"},
        {R"({"theme":{}})", "invalid type: map, expected a string"},
        {R"({"theme":"a\"b\\c\nd"})", "(read)"},
        {R"({"categories":"x"})", R"(invalid type: string "x", expected a sequence)"},
        {R"({"categories":[5]})", "invalid type: integer `5`, expected struct Category"},
        {R"({"duplicateAction":"Ask"})",
         "unknown variant `Ask`, expected one of `ask`, `rename`, `overwrite`, `resume`"},
        {R"({"duplicateAction":2})", "invalid type: integer `2`, expected string or map"},
        {R"({"duplicateAction":null})", "invalid type: null, expected string or map"},
        {R"({"duplicateAction":{}})", "invalid value: map, expected map with a single key"},
        {R"({"duplicateAction":{"ask":null,"rename":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"duplicateAction":{"ask":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"duplicateAction":{"Ask":null}})",
         "unknown variant `Ask`, expected one of `ask`, `rename`, `overwrite`, `resume`"},
        {R"({"proxy":{"socks":{"version":300}}})", "invalid value: integer `300`, expected u8"},
        {R"({"proxy":{"http":{"port":70000}}})", "invalid value: integer `70000`, expected u16"},
        {R"({"proxy":"none"})", R"(invalid type: string "none", expected struct ProxySettings)"},
        {R"({"quota":[true,1,2,3]})", "invalid length 4, expected fewer elements in array"},
        {R"({"ui":null})", "invalid type: null, expected a map"},
        {R"({"ui":[]})", "invalid type: sequence, expected a map"},
        {R"(true)", "invalid type: boolean `true`, expected struct Settings"},
        {R"("s")", R"(invalid type: string "s", expected struct Settings)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Settings>(c.text), c.says) << c.text;

    // One element more than the settings have gives 50, so 49 positions are readable. A new
    // setting raises this number.
    EXPECT_EQ(error_of<Settings>(as_array(Settings{}, 1)),
              "invalid length 50, expected fewer elements in array");
}

TEST(BridgeReader, SettingsDefaultsKeysAndShortArrays) {
    Settings defaults;
    // Nothing given must equal a default-built record, so the reader and the type's own initial
    // values cannot drift apart.
    auto empty = read_both<Settings>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(*empty == defaults);

    // A key differing in case is unknown and skipped; unknown keys are not looked at.
    auto s = read_both<Settings>(R"({"Theme":"dark","extra":{"deep":[1,2]},"language":"de"})");
    // Theme is not theme, so the value "dark" is dropped and the default "system" stays, while the
    // correctly spelled language is still applied.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->theme, "system");
    EXPECT_EQ(s->language, "de");

    // Five values set the first five keys; the rest take the defaults.
    s = read_both<Settings>("[true,true,false,false,false]");
    // The first two values turn on launch_on_startup and start_minimized; the next two turn off
    // close_to_tray and monitor_clipboard. max_connections is not reached and keeps 8. Reordering
    // the fields would silently change what such an array means.
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->launch_on_startup && s->start_minimized && !s->close_to_tray && !s->monitor_clipboard);
    EXPECT_EQ(s->max_connections, 8u);

    // For a proxy, null and an empty object differ: null leaves http unset, while {} creates an
    // entry with defaults. Those defaults depend on the kind: socks gets port 1080, version 5 and
    // remote DNS, and https gets an empty host and port 0.
    s = read_both<Settings>(
        R"({"quota":{},"proxy":{"socks":{},"http":null,"https":{}},"duplicateAction":{"rename":null}})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->quota, Quota{});
    ASSERT_TRUE(s->proxy.socks);
    EXPECT_EQ(s->proxy.socks->port, 1080);
    EXPECT_EQ(s->proxy.socks->version, 5);
    EXPECT_TRUE(s->proxy.socks->remote_dns);
    EXPECT_FALSE(s->proxy.http);
    ASSERT_TRUE(s->proxy.https);
    EXPECT_EQ(s->proxy.https->host, "");
    EXPECT_EQ(s->proxy.https->port, 0);
    EXPECT_EQ(s->duplicate_action, DuplicateAction::Rename);

    // Passwords come in as plain texts; keeping or storing them is the engine's affair.
    s = read_both<Settings>(
        R"({"proxy":{"http":{"host":"p","password":"pw"}},"siteLogins":[["l1","*.x","u","s3"]]})");
    // Object and array forms can be mixed at different depths: siteLogins is a key of an object,
    // yet its one login is an array whose fourth position is the password.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->proxy.http->password, "pw");
    ASSERT_EQ(s->site_logins.size(), 1u);
    EXPECT_EQ(s->site_logins[0].password, "s3");
}
}  // namespace
}  // namespace jorv::core
