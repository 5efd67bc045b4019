// The readers of command arguments: every record read from text and from a parsed value must give the
// same record or the same error text.
#include "core/requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "core/settings.hpp"

namespace jorv::core {
namespace {

namespace json = common::json;

// Reads through both readers, insists they agree, and returns the outcome.
template <class T>
std::expected<T, std::string> read_both(std::string_view text) {
    auto from_text = json::read_bridge_text<T>(text);
    auto parsed = json::parse_free(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    auto from_value = json::read_bridge<T>(*parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (!from_text && !from_value) EXPECT_EQ(from_text.error(), from_value.error()) << text;
    if (from_text && from_value) EXPECT_TRUE(*from_text == *from_value) << text;
    return from_text;
}

template <class T>
std::string error_of(std::string_view text) {
    auto r = read_both<T>(text);
    return r ? std::string("(read)") : r.error();
}

// The record's values in declared order, with `extra` more elements: the array form, too long.
template <class T>
std::string as_array(const T& record, int extra) {
    auto object = json::to_value(record);
    std::string out = "[";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            ((out += first ? "" : ",", first = false, out += object.at(std::string(f.key)).dump()), ...);
        },
        json::Record<T>::fields);
    for (int i = 0; i < extra; ++i) out += ",null";
    return out + "]";
}

struct ErrorCase {
    std::string_view text;
    std::string_view says;
};

TEST(BridgeReader, ErrorTextsOfTheSettingsFamily) {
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

    EXPECT_EQ(error_of<Settings>(as_array(Settings{}, 1)),
              "invalid length 50, expected fewer elements in array");
}

TEST(BridgeReader, SettingsDefaultsKeysAndShortArrays) {
    Settings defaults;
    auto empty = read_both<Settings>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(*empty == defaults);

    // A key differing in case is unknown and skipped; unknown keys are not looked at.
    auto s = read_both<Settings>(R"({"Theme":"dark","extra":{"deep":[1,2]},"language":"de"})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->theme, "system");
    EXPECT_EQ(s->language, "de");

    // Five values set the first five keys; the rest take the defaults.
    s = read_both<Settings>("[true,true,false,false,false]");
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->launch_on_startup && s->start_minimized && !s->close_to_tray && !s->monitor_clipboard);
    EXPECT_EQ(s->max_connections, 8u);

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
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->proxy.http->password, "pw");
    ASSERT_EQ(s->site_logins.size(), 1u);
    EXPECT_EQ(s->site_logins[0].password, "s3");
}

TEST(BridgeReader, AddRequestAndItsNeighbours) {
    auto r = read_both<AddRequest>(R"({"url":"https://h/f"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url, "https://h/f");
    EXPECT_TRUE(*r == (AddRequest{.url = "https://h/f"}));

    r = read_both<AddRequest>(R"(["https://h/f","name.bin"])");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->file_name, "name.bin");
    EXPECT_FALSE(r->start_now);

    r = read_both<AddRequest>(R"({"headers":{},"kind":{"site":null},"QueueId":"main","fileSize":5})");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->headers.has_value());
    EXPECT_TRUE(r->headers->empty());
    EXPECT_EQ(r->kind, Kind::Site);
    EXPECT_FALSE(r->queue_id);
    EXPECT_FALSE(r->size_hint);

    std::string twenty_seven = as_array(AddRequest{}, 1);

    const ErrorCase add_cases[] = {
        {R"({"url":null})", "invalid type: null, expected a string"},
        {R"({"startNow":null})", "invalid type: null, expected a boolean"},
        {R"({"maxConnections":8.0})", "invalid type: floating point `8.0`, expected u32"},
        {R"({"sizeHint":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"headers":{"A":"x","B":null}})", "invalid type: null, expected a string"},
        {R"({"headers":{"A":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"duplicateAction":2})", "invalid type: integer `2`, expected string or map"},
        {R"({"kind":{"site":1}})", "invalid type: integer `1`, expected unit"},
        {R"(7)", "invalid type: integer `7`, expected struct AddRequest"},
        {twenty_seven, "invalid length 27, expected fewer elements in array"},
    };
    for (const auto& c : add_cases) EXPECT_EQ(error_of<AddRequest>(c.text), c.says) << c.text;

    EXPECT_EQ(error_of<ProbeRequest>("{}"), "(read)");
    EXPECT_EQ(error_of<ProbeRequest>("null"), "invalid type: null, expected struct ProbeRequest");

    auto links = read_both<AddLinksRequest>(R"({"urls":[]})");
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->pending_id, 0u);
    EXPECT_EQ(error_of<AddLinksRequest>(R"({"pendingId":null})"), "invalid type: null, expected u64");
    EXPECT_EQ(error_of<AddLinksRequest>(R"({"urls":null})"), "invalid type: null, expected a sequence");

    auto extra = read_both<PendingExtra>(R"({"user":"u"})");
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(extra->user, "u");
    EXPECT_FALSE(extra->password || extra->referer);

    EXPECT_EQ(error_of<LinksSource>(R"("web")"),
              "unknown variant `web`, expected one of `browser`, `batch`, `clipboard`, `import`, `grabber`");
    EXPECT_EQ(error_of<LinksSource>(R"({"batch":null})"), "(read)");
}

TEST(BridgeReader, BatchRequestHasRequiredFields) {
    const ErrorCase cases[] = {
        {R"({"pattern":"p","mode":"numbers","from":"1","to":"3"})", "missing field `width`"},
        {R"({"mode":"numbers","from":"1","to":"3","width":0})", "missing field `pattern`"},
        {R"({})", "missing field `pattern`"},
        {R"({"pattern":"p","mode":"m","from":1,"to":"3","width":0})",
         "invalid type: integer `1`, expected a string"},
        {R"(["p","numbers","1","3"])", "invalid length 4, expected struct BatchRequest with 5 elements"},
        {R"([])", "invalid length 0, expected struct BatchRequest with 5 elements"},
        {R"(["p","numbers","1","3",0,1])", "invalid length 6, expected fewer elements in array"},
        {R"({"pattern":"p","mode":"any","from":"1","to":"3","width":0})", "(read)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<BatchRequest>(c.text), c.says) << c.text;
}

TEST(BridgeReader, DownloadPatchKeepsItsThreeStatesApart) {
    auto p = read_both<DownloadPatch>("{}");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->referer.absent() && p->user.absent() && p->password.absent() && p->speed_limit.absent());
    EXPECT_FALSE(p->completion);

    p = read_both<DownloadPatch>(
        R"({"referer":null,"user":"bob","speedLimit":512,"password":null,"completion":null})");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->referer.is_clear());
    EXPECT_EQ(p->user.value(), "bob");
    EXPECT_EQ(p->speed_limit.value(), 512u);
    EXPECT_TRUE(p->password.is_clear());  // the engine keeps the stored password for this state
    EXPECT_FALSE(p->completion);

    // completion is replaced whole: what it leaves out takes the record's defaults.
    p = read_both<DownloadPatch>(R"({"completion":{"action":"sleep"}})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p->completion, (CompletionOptions{true, WhenDoneAction::Sleep, false}));

    // All eleven positions null: the clearable ones clear, the others stay absent.
    p = read_both<DownloadPatch>("[null,null,null,null,null,null,null,null,null,null,null]");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->referer.is_clear() && p->user.is_clear() && p->speed_limit.is_clear());
    EXPECT_FALSE(p->url || p->description || p->file_name || p->max_connections || p->completion);

    struct LengthCase {
        int elements;
        std::string says;
    };
    const LengthCase lengths[] = {
        {0, "invalid length 0, expected struct DownloadPatch with 11 elements"},
        {1, "invalid length 2, expected struct DownloadPatch with 11 elements"},
        {2, "invalid length 2, expected struct DownloadPatch with 11 elements"},
        {6, "invalid length 9, expected struct DownloadPatch with 11 elements"},
        {9, "invalid length 9, expected struct DownloadPatch with 11 elements"},
        {10, "invalid length 10, expected struct DownloadPatch with 11 elements"},
        {12, "invalid length 12, expected fewer elements in array"},
    };
    for (const auto& c : lengths) {
        std::string text = "[";
        for (int i = 0; i < c.elements; ++i) text += i ? ",null" : "null";
        text += "]";
        EXPECT_EQ(error_of<DownloadPatch>(text), c.says) << text;
    }

    const ErrorCase cases[] = {
        {R"({"speedLimit":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"speedLimit":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"maxConnections":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"referer":5})", "invalid type: integer `5`, expected a string"},
        {R"({"completion":"x"})", R"(invalid type: string "x", expected struct CompletionOptions)"},
        {R"({"completion":{"action":"reboot"}})",
         "unknown variant `reboot`, expected one of `none`, `exit`, `shutdown`, `sleep`, `hibernate`"},
        {R"({"completion":{"showCompleteDialog":null}})", "invalid type: null, expected a boolean"},
        {R"({"completion":{"action":null}})", "invalid type: null, expected string or map"},
        {R"({"completion":[true,"none",false,1]})", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<DownloadPatch>(c.text), c.says) << c.text;
    // A parsed value cannot hold a key twice; the text reader refuses it.
    EXPECT_EQ(json::read_bridge_text<DownloadPatch>(R"({"url":"a","url":"b"})").error(),
              "duplicate field `url`");
}

TEST(BridgeReader, QueuesGrabberProjectsAndRemuxRequests) {
    const ErrorCase queue_cases[] = {
        {R"({"filesAtOnce":null})", "invalid type: null, expected u32"},
        {R"({"items":[1,-2]})", "invalid value: integer `-2`, expected u64"},
        {R"({"schedule":{"days":[7.5]}})", "invalid type: floating point `7.5`, expected u8"},
        {R"({"schedule":{"days":[300]}})", "invalid value: integer `300`, expected u8"},
        {R"({"schedule":{"startTime":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"schedule":null})", "invalid type: null, expected struct QueueSchedule"},
        {R"({"whenDone":null})", "invalid type: null, expected struct WhenDone"},
        {R"({"whenDone":{"action":"nap"}})",
         "unknown variant `nap`, expected one of `none`, `exit`, `shutdown`, `sleep`, `hibernate`"},
    };
    for (const auto& c : queue_cases) EXPECT_EQ(error_of<Queue>(c.text), c.says) << c.text;
    auto q = read_both<Queue>(R"({"id":"main","schedule":{"startEnabled":true},"syncEveryMinutes":null})");
    ASSERT_TRUE(q.has_value());
    EXPECT_TRUE(q->schedule.start_enabled);
    EXPECT_EQ(q->schedule.start_time, "23:00");
    EXPECT_EQ(q->schedule.days.size(), 7u);
    EXPECT_EQ(q->files_at_once, 4u);

    EXPECT_EQ(error_of<GrabberProject>(R"({"fileTypes":"pdf"})"),
              R"(invalid type: string "pdf", expected a sequence)");
    EXPECT_EQ(error_of<GrabberProject>(R"({"concurrency":-2})"), "invalid value: integer `-2`, expected u32");
    EXPECT_EQ(error_of<GrabberProject>(R"({"password":null})"), "(read)");

    auto rr = read_both<RemuxRequest>(R"({"start":12.5})");
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->start, 12.5);
    EXPECT_FALSE(rr->video_stream);
    rr = read_both<RemuxRequest>(R"({"start":-3})");
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->start, -3);
    EXPECT_EQ(error_of<RemuxRequest>(R"({"start":null})"), "invalid type: null, expected f64");
    EXPECT_EQ(error_of<RemuxRequest>(R"({"start":"x"})"), R"(invalid type: string "x", expected f64)");
    EXPECT_EQ(error_of<RemuxRequest>(R"({"videoStream":1.0})"),
              "invalid type: floating point `1.0`, expected u32");
    EXPECT_EQ(error_of<RemuxRequest>(R"({"subtitleStreams":[null]})"), "invalid type: null, expected u32");
}

TEST(BridgeReader, FloatingPointNumbersAreShownTheWayTheyRead) {
    const std::pair<double, std::string_view> cases[] = {
        {8.0, "8.0"},
        {1.5, "1.5"},
        {1e3, "1000.0"},
        {0.001, "0.001"},
        {1e-7, "1e-7"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(json::format_double(v), text) << v;
    EXPECT_EQ(json::format_double(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(json::format_double(std::nan("")), "null");
}

}  // namespace
}  // namespace jorv::core
