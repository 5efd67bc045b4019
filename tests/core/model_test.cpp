#include "core/model.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

using namespace jorv::core;
namespace json = jorv::common::json;

namespace {

const char* const kDefaultRecord =
    R"({"id":0,"url":"","finalUrl":null,"fileName":"","saveDir":"","size":null,"downloaded":0,)"
    R"("status":"stopped","error":null,"resumable":null,"maxConnections":0,"category":"","queueId":null,)"
    R"("description":"","referer":null,"pageUrl":null,"cookies":null,"userAgent":null,"headers":[],)"
    R"("postData":null,"user":null,"kind":"http","mime":null,"etag":null,"lastModified":null,"addedAt":0,)"
    R"("lastTryAt":null,"completedAt":null,"speedLimit":null,)"
    R"("completion":{"showCompleteDialog":true,"action":"none","force":false},"mediaVariant":null,)"
    R"("mediaAudio":null,"mediaLabel":null,"mediaAudioOnly":false,"nameLocked":false,"tempPath":null,)"
    R"("queueFailures":0,"playWhileDownloading":false})";

DownloadRecord full_record() {
    DownloadRecord r;
    r.id = 18446744073709551615ull;
    r.url = "https://example.com/a b/\xc3\xa9t\xc3\xa9.zip?x=1&y=\"2\"";
    r.final_url = "https://cdn.example.com/f.zip";
    r.file_name = "line\nbreak\ttab\x1f.zip";
    r.save_dir = "/home/ann/Downloads";
    r.size = 1234567890123ull;
    r.downloaded = 42;
    r.status = DownloadStatus::Downloading;
    r.error = "";
    r.resumable = false;
    r.max_connections = 4294967295u;
    r.category = "compressed";
    r.queue_id = "main";
    r.description = "back\\slash";
    r.referer = "https://example.com/";
    r.page_url = "https://example.com/page";
    r.cookies = "a=1; b=2";
    r.user_agent = "";
    r.headers = {{"X-A", "1"}, {"X-A", "2"}};
    r.post_data = "q=1";
    r.user = "ann";
    r.kind = Kind::Site;
    r.mime = "application/zip";
    r.etag = "\"abc\"";
    r.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    r.added_at = -1;
    r.last_try_at = 1700000000000;
    r.completed_at = 0;
    r.speed_limit = 0;
    r.completion = {false, WhenDoneAction::Hibernate, true};
    r.media_variant = "v1";
    r.media_audio = "a1";
    r.media_label = "1080p";
    r.media_audio_only = true;
    r.name_locked = true;
    r.temp_path = "/tmp/x.jorvpart";
    r.queue_failures = 3;
    r.play_while_downloading = true;
    return r;
}

}  // namespace

TEST(DownloadRecordJson, DefaultWritesTheExactCompactText) {
    EXPECT_EQ(json::write(DownloadRecord{}), kDefaultRecord);
}

TEST(DownloadRecordJson, EmptyObjectAndEmptyArrayReadAsDefault) {
    for (const char* text : {"{}", "[]", " \n{ } ", kDefaultRecord}) {
        auto r = json::read<DownloadRecord>(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
        EXPECT_EQ(*r, DownloadRecord{}) << text;
    }
}

TEST(DownloadRecordJson, EveryRecordRoundTrips) {
    auto r = full_record();
    auto text = json::write(r);
    auto back = json::read<DownloadRecord>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, r);
    // The value reader agrees with the text reader.
    auto via_value = json::read_value<DownloadRecord>(nlohmann::json::parse(text));
    ASSERT_TRUE(via_value.has_value()) << via_value.error();
    EXPECT_EQ(*via_value, r);
    EXPECT_EQ(json::to_value(r), nlohmann::json::parse(text));
}

TEST(DownloadRecordJson, EscapesOnlyWhatJsonRequires) {
    DownloadRecord r;
    r.url = "say \"hi\"\nthen\ttab\x1f \xc3\xa9 /\x7f\\";
    auto text = json::write(r);
    EXPECT_NE(text.find(R"("url":"say \"hi\"\nthen\ttab\u001f )"
                        "\xc3\xa9"
                        " /\x7f\\\\\""),
              std::string::npos)
        << text;
    EXPECT_EQ(json::read<DownloadRecord>(text)->url, r.url);
}

TEST(DownloadRecordJson, PartialAndAlternativeForms) {
    struct Case {
        const char* text;
        void (*check)(const DownloadRecord&);
    } cases[] = {
        {R"({"completion":{}})",
         [](const DownloadRecord& r) { EXPECT_EQ(r.completion, CompletionOptions{}); }},
        {R"({"completion":{"action":"sleep"}})",
         [](const DownloadRecord& r) {
             EXPECT_EQ(r.completion, (CompletionOptions{true, WhenDoneAction::Sleep, false}));
         }},
        {R"({"completion":[false,"exit"]})",
         [](const DownloadRecord& r) {
             EXPECT_EQ(r.completion, (CompletionOptions{false, WhenDoneAction::Exit, false}));
         }},
        {R"({"status":{"completed":null}})",
         [](const DownloadRecord& r) { EXPECT_EQ(r.status, DownloadStatus::Completed); }},
        {R"({"resumable":null})", [](const DownloadRecord& r) { EXPECT_FALSE(r.resumable.has_value()); }},
        {R"({"resumable":true})", [](const DownloadRecord& r) { EXPECT_EQ(r.resumable, true); }},
        {R"({"addedAt":-1})", [](const DownloadRecord& r) { EXPECT_EQ(r.added_at, -1); }},
        {R"({"headers":[["A","1"],["A","2"]]})",
         [](const DownloadRecord& r) {
             EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"A", "2"}}));
         }},
        {R"([7,"u"])",
         [](const DownloadRecord& r) {
             EXPECT_EQ(r.id, 7u);
             EXPECT_EQ(r.url, "u");
             EXPECT_EQ(r.kind, Kind::Http);
         }},
        {R"({"password":"secret","url":"x","nested":{"a":[1,{"b":null}]}})",
         [](const DownloadRecord& r) {
             EXPECT_EQ(r.url, "x");
             EXPECT_EQ(json::write(r).find("password"), std::string::npos);
         }},
    };
    for (auto& c : cases) {
        auto r = json::read<DownloadRecord>(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
        c.check(*r);
        auto v = json::read_value<DownloadRecord>(nlohmann::json::parse(c.text));
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
        EXPECT_EQ(*v, *r) << c.text;
    }
}

TEST(DownloadRecordJson, RefusalsFailTheWholeRead) {
    const char* cases[] = {
        "",
        "nul",
        "{} x",
        "\"text\"",
        "42",
        "null",
        R"({"id":1,"id":2})",
        R"({"extra":1,"extra":2})",
        R"({"url":null})",
        R"({"headers":null})",
        R"({"completion":null})",
        R"({"status":null})",
        R"({"status":"Stopped"})",
        R"({"status":"paused"})",
        R"({"status":{"completed":1}})",
        R"({"status":{"completed":null,"failed":null}})",
        R"({"kind":"torrent"})",
        R"({"completion":{"action":"reboot"}})",
        R"({"completion":"none"})",
        R"({"completion":[true,"none",false,1]})",
        R"({"headers":[["A"]]})",
        R"({"headers":[["A","1","2"]]})",
        R"({"headers":{"A":"1"}})",
        R"({"headers":[["A",1]]})",
        R"({"maxConnections":4294967296})",
        R"({"queueFailures":-1})",
        R"({"size":-1})",
        R"({"downloaded":1.0})",
        R"({"downloaded":1e3})",
        R"({"id":18446744073709551616})",
        R"({"addedAt":9223372036854775808})",
        R"({"resumable":"yes"})",
        R"({"url":"a",})",
        R"({"url":"\x"})",
        R"({"url":"\ud800"})",
        "{\"url\":\"\xc3\x28\"}",
        "{\"url\":\"\xed\xa0\x80\"}",
        "{\"url\":\"a\tb\"}",
    };
    std::string long_array(39, ' ');
    for (auto* text : cases) {
        auto r = json::read<DownloadRecord>(text);
        EXPECT_FALSE(r.has_value()) << text;
    }
    // 39 positional values are one too many.
    std::string array = "[0";
    for (int i = 1; i < 39; ++i) array += ",null";
    array += "]";
    EXPECT_FALSE(json::read<DownloadRecord>(array).has_value());
}

// The failure's kind and values come after every earlier field: a positional record without them reads
// each value into the field it always did.
TEST(DownloadRecordJson, APositionalRecordWithoutTheFailuresKindReadsAsBefore) {
    auto r = json::read<DownloadRecord>(R"([7,"u",null,"f","d",null,0,"failed","HTTP 404",true,4])");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->error, "HTTP 404");
    EXPECT_EQ(r->resumable, true);
    EXPECT_EQ(r->max_connections, 4u);
    EXPECT_FALSE(r->error_kind);
}

TEST(DownloadRecordJson, ErrorsNameThePlaceAndExpectationButNeverTheValue) {
    auto e = json::read<DownloadRecord>(R"({"url":"u","cookies":42})").error();
    EXPECT_NE(e.find("cookies"), std::string::npos) << e;
    EXPECT_NE(e.find("a string"), std::string::npos) << e;
    EXPECT_NE(e.find("line 1 column 22"), std::string::npos) << e;

    e = json::read<DownloadRecord>(R"({"status":"sekrit-cookie-value"})").error();
    EXPECT_EQ(e.find("sekrit"), std::string::npos) << e;
    EXPECT_NE(e.find("status"), std::string::npos) << e;

    e = json::read<DownloadRecord>("[1,2]").error();
    EXPECT_NE(e.find("url"), std::string::npos) << e;

    e = json::read<DownloadRecord>("5").error();
    EXPECT_NE(e.find("struct DownloadRecord"), std::string::npos) << e;
    e = json::read<DownloadRecord>(R"({"completion":5})").error();
    EXPECT_NE(e.find("struct CompletionOptions"), std::string::npos) << e;
    e = json::read_value<DownloadRecord>(nlohmann::json::parse(R"({"completion":{"force":"x"}})")).error();
    EXPECT_NE(e.find("completion.force"), std::string::npos) << e;
}

TEST(QueueJson, DefaultsAndPartialSchedules) {
    auto q = json::read<Queue>("{}");
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, Queue{});
    EXPECT_EQ(q->files_at_once, 4u);
    EXPECT_EQ(q->max_retries, 10u);

    EXPECT_EQ(json::write(QueueSchedule::default_schedule()),
              R"({"startEnabled":false,"startTime":"23:00","mode":"daily","onceDate":null,)"
              R"("days":[0,1,2,3,4,5,6],"repeatEnabled":false,"repeatEveryMinutes":60,"stopEnabled":false,)"
              R"("stopTime":"07:30","wakeToStart":false})");

    auto once = json::read<Queue>(R"({"schedule":{"mode":"once"},"whenDone":{"force":true}})");
    ASSERT_TRUE(once.has_value()) << once.error();
    QueueSchedule want;
    want.mode = "once";
    EXPECT_EQ(once->schedule, want);
    EXPECT_EQ(once->when_done, (WhenDone{WhenDoneAction::None, true}));

    auto days = json::read<Queue>(R"({"schedule":{"days":[6,0]},"syncEveryMinutes":null,"junk":{"x":1}})");
    ASSERT_TRUE(days.has_value());
    EXPECT_EQ(days->schedule.days, (std::vector<std::uint8_t>{6, 0}));
    EXPECT_FALSE(days->sync_every_minutes.has_value());
    auto written = json::write(*days);
    EXPECT_NE(written.find(R"("syncEveryMinutes":null)"), std::string::npos);
    EXPECT_EQ(written.find("junk"), std::string::npos);
    EXPECT_TRUE(json::read<Queue>(R"({"schedule":{"days":[]}})")->schedule.days.empty());
}

TEST(QueueJson, RoundTripAndRefusals) {
    Queue q;
    q.id = "q-0a1b2c3d";
    q.name = "Night";
    q.builtin = true;
    q.items = {18446744073709551615ull, 1, 2};
    q.files_at_once = 0;
    q.schedule.once_date = "2026-12-24";
    q.schedule.days = {9};
    q.when_done = {WhenDoneAction::Shutdown, true};
    q.sync_every_minutes = 60;
    auto back = json::read<Queue>(json::write(q));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, q);

    for (const char* text : {
             R"({"filesAtOnce":-1})",
             R"({"filesAtOnce":2.5})",
             R"({"schedule":{"days":[256]}})",
             R"({"whenDone":{"action":"reboot"}})",
             R"({"name":null})",
             R"({"id":"a","id":"b"})",
             R"({"items":[18446744073709551616]})",
             R"({"schedule":{"repeatEveryMinutes":4294967296}})",
             R"({"schedule":{"startEnabled":"yes"}})",
             R"({"items":{}})",
             R"({"schedule":5})",
             R"([1,2,3,4,5,6,7,8,9,10,11,12])",
         }) {
        EXPECT_FALSE(json::read<Queue>(text).has_value()) << text;
    }
    EXPECT_NE(json::read<Queue>(R"({"schedule":"x"})").error().find("struct QueueSchedule"),
              std::string::npos);
    EXPECT_NE(json::read<Queue>(R"({"whenDone":[]})").has_value(), false);
    EXPECT_NE(json::read<Queue>(R"({"whenDone":1})").error().find("struct WhenDone"), std::string::npos);
    EXPECT_NE(json::read<Queue>("true").error().find("struct Queue"), std::string::npos);
}
