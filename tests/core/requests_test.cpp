// The readers of command arguments: every record read from text and from a parsed value must give the
// same record or the same error text.
#include "core/requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/core/bridge_reading.hpp"

namespace jorv::core {
namespace {

using namespace bridge_reading;

// Objects are read by key and arrays by position, and both must fill the same record. These cases
// fix which keys may be left out, which values null is refused for, and the exact error wording
// for the add request and the smaller records near it.
TEST(BridgeReader, AddRequestAndItsNeighbours) {
    auto r = read_both<AddRequest>(R"({"url":"https://h/f"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url, "https://h/f");
    EXPECT_TRUE(*r == (AddRequest{.url = "https://h/f"}));

    // In array form position decides the field: the first element is the url, the second the file
    // name. Positions past the end of a short array take their defaults, so start_now stays false.
    r = read_both<AddRequest>(R"(["https://h/f","name.bin"])");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->file_name, "name.bin");
    EXPECT_FALSE(r->start_now);

    // Keys match by exact spelling. QueueId differs in case and fileSize is not the sizeHint key,
    // so both are skipped without an error and their fields stay empty. An empty headers object
    // still counts as given, which is why the optional holds an empty map instead of nothing.
    r = read_both<AddRequest>(R"({"headers":{},"kind":{"site":null},"QueueId":"main","fileSize":5})");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->headers.has_value());
    EXPECT_TRUE(r->headers->empty());
    EXPECT_EQ(r->kind, Kind::Site);
    EXPECT_FALSE(r->queue_id);
    EXPECT_FALSE(r->size_hint);

    // The second argument adds one element beyond the record's own, so the 27 in the expected
    // error means 26 readable positions. Adding a field to AddRequest changes that number.
    std::string twenty_seven = as_array(AddRequest{}, 1);

    // The wording separates two failures. "Invalid type" means the wrong kind of JSON value, such
    // as 8.0 for an integer field, even though it is whole; "invalid value" means the right kind
    // outside the range, such as -1 for u64. Optional-looking keys do not take null unless their
    // type allows it.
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

    // error_of gives "(read)" when the text was accepted, so an empty object is a valid probe with
    // nothing set. A bare null is not treated as an empty object.
    EXPECT_EQ(error_of<ProbeRequest>("{}"), "(read)");
    EXPECT_EQ(error_of<ProbeRequest>("null"), "invalid type: null, expected struct ProbeRequest");

    // A missing pendingId becomes 0, but an explicit null is an error: the default covers absence
    // only.
    auto links = read_both<AddLinksRequest>(R"({"urls":[]})");
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->pending_id, 0u);
    EXPECT_EQ(error_of<AddLinksRequest>(R"({"pendingId":null})"), "invalid type: null, expected u64");
    EXPECT_EQ(error_of<AddLinksRequest>(R"({"urls":null})"), "invalid type: null, expected a sequence");

    auto extra = read_both<PendingExtra>(R"({"user":"u"})");
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(extra->user, "u");
    EXPECT_FALSE(extra->password || extra->referer);

    // A bare string names the variant directly, and an unknown name lists the accepted ones in a
    // fixed order. The form with a single key and a null value names a variant too.
    EXPECT_EQ(error_of<LinksSource>(R"("web")"),
              "unknown variant `web`, expected one of `browser`, `batch`, `clipboard`, `import`, `grabber`");
    EXPECT_EQ(error_of<LinksSource>(R"({"batch":null})"), "(read)");
}

// Seven request fields with distinct values, so one landing in the wrong place breaks a
// comparison. The headers are listed b before A, while the record test below expects them back
// with A first.
RequestContext full_request() {
    return {.referer = "https://h/page",
            .cookies = "k=v",
            .user_agent = "UA/1",
            .headers = HeaderMap{{"b", "2"}, {"A", "1"}},
            .post_data = "q=1",
            .user = "ann",
            .password = "pw"};
}

// The request's keys keep their places in the array form, among the add's own.
TEST(BridgeReader, AnAddsRequestReadsInItsPlaces) {
    // Five of the add's own values come first, the fifth being the description. The request's
    // seven fill positions six to twelve, from referer to password, and the thirteenth sets
    // start_now. The remaining positions are left to their defaults.
    auto r = read_both<AddRequest>(
        R"(["https://h/f","n","/d","c","text","https://h/page","k=v","UA/1",{"b":"2","A":"1"},"q=1","ann","pw",true])");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->context(), full_request());
    EXPECT_EQ(r->description, "text");
    EXPECT_TRUE(r->start_now);

    // The probe has only url and kind ahead of the request's values, so the same seven sit at
    // positions three to nine. Moving a field in either record shifts what callers of the array
    // form must send.
    auto p = read_both<ProbeRequest>(
        R"(["https://h/f",{"hls":null},"https://h/page","k=v","UA/1",{"b":"2","A":"1"},"q=1","ann","pw"])");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->context(), full_request());
    EXPECT_EQ(p->kind, Kind::Hls);
}

// A record keeps what came with its request but the password, whose place is the secret store.
TEST(RequestContext, ARecordKeepsAllOfItButThePassword) {
    AddRequest add;
    // context() gives access to the request part inside the add itself, so assigning to it changes
    // what keep_request later reads from add.
    add.context() = full_request();
    DownloadRecord rec;
    keep_request(rec, add);
    EXPECT_EQ(rec.referer, "https://h/page");
    EXPECT_EQ(rec.cookies, "k=v");
    EXPECT_EQ(rec.user_agent, "UA/1");
    EXPECT_EQ(rec.headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"b", "2"}}));
    EXPECT_EQ(rec.post_data, "q=1");
    EXPECT_EQ(rec.user, "ann");

    // Going from record back to request must lose the password alone. A record without headers
    // gives back no header map, not an empty one, so "none were sent" survives the round trip.
    auto expected = full_request();
    expected.password.reset();
    EXPECT_EQ(request_of(rec), expected);
    EXPECT_FALSE(request_of(DownloadRecord{}).headers);
}

// A confirmed offer takes what its window left out; a login given there keeps its own password.
TEST(RequestContext, WhatIsLeftOutComesFromTheEarlierRequest) {
    // The given referer and user win, while cookies, user agent, headers and post data come from
    // the earlier request. The password is not copied although it is missing: pairing bob with the
    // password that belonged to ann would make a wrong login.
    RequestContext given{.referer = "https://h/other", .user = "bob"};
    fill_missing(given, full_request());
    auto expected = full_request();
    expected.referer = "https://h/other";
    expected.user = "bob";
    expected.password.reset();
    EXPECT_EQ(given, expected);

    // With no user given, user and password are taken over together, so the login stays a matching
    // pair.
    RequestContext none;
    fill_missing(none, full_request());
    EXPECT_EQ(none, full_request());
}

TEST(BridgeReader, BatchRequestHasRequiredFields) {
    // This record has no defaults. Of several missing keys the first in field order is named, so
    // an empty object reports pattern. Arrays that are too short and too long get different
    // wording. The mode is read as plain text: "any" passes, and "m" gets as far as the type error
    // on from.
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
    // A patch field can be absent (leave as it is), clear (null was sent) or hold a value. An
    // empty object must leave them absent, or a patch of one field would wipe the others.
    auto p = read_both<DownloadPatch>("{}");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->referer.absent() && p->user.absent() && p->password.absent() && p->speed_limit.absent());
    EXPECT_FALSE(p->completion);

    // Null clears referer and password, but completion has no clear state: null there reads the
    // same as leaving the key out.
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
    // The length in the message is not always the number of elements sent: one null reports 2 and
    // six report 9, whereas 2, 9 and 10 are reported as given. Eleven is the length that reads, as
    // the case above shows.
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
        // The comma goes before each element but the first, so 0 gives [] and 2 gives [null,null].
        for (int i = 0; i < c.elements; ++i) text += i ? ",null" : "null";
        text += "]";
        EXPECT_EQ(error_of<DownloadPatch>(text), c.says) << text;
    }

    // 4294967296 is one above the largest u32, so it fails on range, while 1.5 fails on type.
    // Errors inside completion carry the inner record's wording, and its array form stops at three
    // elements.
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
    // Nested records report errors as if read alone. For the u8 days, 7.5 is a type error and 300
    // a range error. Null does not stand for a default schedule or whenDone.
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
    // A partly given schedule keeps defaults for its other keys: start time 23:00 and seven days.
    // Null is accepted for syncEveryMinutes, unlike filesAtOnce above.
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

    // A floating point field also takes integers, and -3 passes because the reader checks no sign.
    // The reverse is refused: videoStream does not accept 1.0.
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

// These texts appear inside error messages, so whole numbers keep a ".0" to show they were not
// integers. In these cases 1e15 is still written out in full and 1e16 switches to an exponent;
// among small values, 0.001 stays plain and 1e-7 does not.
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
    // JSON has no notation for infinity or NaN, so both are shown as null.
    EXPECT_EQ(json::format_double(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(json::format_double(std::nan("")), "null");
}

}  // namespace
}  // namespace jorv::core
